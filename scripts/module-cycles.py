#!/usr/bin/env python3
"""Fails when the modules of a source tree include one another in a cycle.

usage: module-cycles.py SRC_DIR

A module is a header and source pair: src/parts/cc/link.hpp and src/parts/cc/link.cpp are the
module parts/cc/link. Module A depends on module B when either file of A includes B's header
("parts/..." includes start at SRC_DIR). A module and its children under its folder also form
one group (parts/cc with parts/cc/*), and groups must not depend on one another in a cycle
either: parts/deploy/x including parts/cc/y while parts/cc/z includes parts/deploy/w is one.
Every cycle found is printed as a chain, e.g. "parts/cc -> parts/deploy -> parts/cc", and the
exit status is 1; otherwise 0.
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SUFFIXES = (".hpp", ".cpp", ".h", ".cc")


def module_of(path: Path, root: Path) -> str:
    return path.relative_to(root).with_suffix("").as_posix()


def include_graph(root: Path) -> dict[str, set[str]]:
    files = [p for p in root.rglob("*") if p.is_file() and p.suffix in SUFFIXES]
    modules = {module_of(p, root) for p in files}
    graph: dict[str, set[str]] = {module: set() for module in modules}
    for path in files:
        source = module_of(path, root)
        for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = Path(included).with_suffix("").as_posix()
            # Generated files and other trees are not modules of this one.
            if target in modules and target != source:
                graph[source].add(target)
    return graph


def group_of(module: str) -> str:
    """The top-level module a module belongs to: parts/cc/link -> parts/cc, main -> main."""
    return "/".join(module.split("/")[:2])


def group_graph(graph: dict[str, set[str]]) -> dict[str, set[str]]:
    groups: dict[str, set[str]] = {group_of(module): set() for module in graph}
    for module, targets in graph.items():
        for target in targets:
            if group_of(target) != group_of(module):
                groups[group_of(module)].add(group_of(target))
    return groups


def strongly_connected(graph: dict[str, set[str]]) -> list[list[str]]:
    """Tarjan's algorithm, iterative so that a deep tree cannot exhaust the stack."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    components: list[list[str]] = []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph[successor]))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    components.append(sorted(component))
    return components


def one_cycle(graph: dict[str, set[str]], component: list[str]) -> list[str]:
    """A shortest way from the component's first module back to itself, inside the component."""
    members = set(component)
    start = component[0]
    previous: dict[str, str] = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for successor in sorted(graph[node] & members):
                if successor == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return list(reversed(path)) + [start]
                if successor not in previous:
                    previous[successor] = node
                    following.append(successor)
        frontier = following
    return component + [start]


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = Path(sys.argv[1])
    if not root.is_dir():
        print(f"not a directory: {root}", file=sys.stderr)
        return 2
    graph = include_graph(root)
    found = False
    for kind, level in (("module", graph), ("module group", group_graph(graph))):
        for component in strongly_connected(level):
            print(f"{kind} cycle: " + " -> ".join(one_cycle(level, component)))
            found = True
    if found:
        return 1
    print(f"{len(graph)} modules, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
