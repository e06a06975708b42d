#!/usr/bin/env python3
"""Fails when the modules of a source tree include one another in a cycle, or a layer below
includes one above it.

usage: module-cycles.py [--graph] SRC_DIR

A module is a header and source pair: src/parts/cc/link.hpp and src/parts/cc/link.cpp are the
module parts/cc/link. Module A depends on module B when either file of A includes B's header
("parts/..." includes start at SRC_DIR). A module and its children under its folder also form
one group (parts/cc with parts/cc/*), and groups must not depend on one another in a cycle
either: parts/deploy/x including parts/cc/y while parts/cc/z includes parts/deploy/w is one.

The groups also sit in layers (LAYERS, lowest first), and a group may include only groups of its
own layer or lower ones: text handling and networking never reach up to the cloud's calls, the
log channels, deployment or command and control. A group in no layer is an error too, so a new
folder is placed in one when it is made.

Every cycle found is printed as a chain, e.g. "parts/cc -> parts/deploy -> parts/cc", every
upward include as "layer: parts/network/http_client includes parts/cc/link", and the exit status
is 1; otherwise 0. --graph also prints each group with the groups it includes.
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


LAYERS: list[tuple[str, list[str]]] = [
    ("text", ["parts/text"]),
    ("base", ["parts/net", "parts/settings", "parts/constants", "parts/logging", "parts/errors",
              "parts/files", "parts/runtime", "parts/config", "parts/system_info",
              "parts/manifest", "parts/log_payload", "parts/log_positions"]),
    ("network", ["parts/network"]),
    ("cloud api", ["parts/api"]),
    ("log channels", ["channel_manager"]),
    ("deployment", ["parts/deploy"]),
    ("command and control", ["parts/cc"]),
    ("app screen and device check", ["web_server", "check"]),
    ("entry point", ["main"]),
]


def layer_of(group: str) -> int | None:
    for level, (_, groups) in enumerate(LAYERS):
        if group in groups:
            return level
    return None


def layer_faults(graph: dict[str, set[str]]) -> list[str]:
    faults = []
    for module in sorted(graph):
        level = layer_of(group_of(module))
        if level is None:
            faults.append(f"layer: {module} is in no layer")
            continue
        for target in sorted(graph[module]):
            target_level = layer_of(group_of(target))
            if target_level is not None and target_level > level:
                faults.append(f"layer: {module} ({LAYERS[level][0]}) includes {target} "
                              f"({LAYERS[target_level][0]})")
    return faults


def group_of(module: str) -> str:
    """The top-level module a module belongs to: parts/cc/link -> parts/cc, web_server/http2 ->
    web_server, main -> main."""
    components = module.split("/")
    return "/".join(components[:2] if components[0] == "parts" else components[:1])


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
    arguments = sys.argv[1:]
    show_graph = "--graph" in arguments
    arguments = [argument for argument in arguments if argument != "--graph"]
    if len(arguments) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = Path(arguments[0])
    if not root.is_dir():
        print(f"not a directory: {root}", file=sys.stderr)
        return 2
    graph = include_graph(root)
    found = False
    for kind, level in (("module", graph), ("module group", group_graph(graph))):
        for component in strongly_connected(level):
            print(f"{kind} cycle: " + " -> ".join(one_cycle(level, component)))
            found = True
    for fault in layer_faults(graph):
        print(fault)
        found = True
    if show_graph:
        groups = group_graph(graph)
        for group in sorted(groups, key=lambda g: (layer_of(g) or 0, g)):
            print(f"{group} -> {' '.join(sorted(groups[group])) or '(nothing)'}")
    if found:
        return 1
    print(f"{len(graph)} modules in {len(LAYERS)} layers, no cycle, no upward include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
