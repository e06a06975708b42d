#!/usr/bin/env bash
# Peak memory of the agent's code while it pulls a large image through the engine.
#   bench/engine_pull.sh [size_mb]     (default 60)
# Starts its own engine and registry (scripts/test-engine.sh) in a temporary directory, pushes
# an image with size_mb of random data, and pulls it through DockerManager::pull_image.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-60}

bench=build/bench/vendari-engine-bench
cmake --build build --target vendari-engine-bench >/dev/null ||
  { echo "configure the build first: scripts/build.sh native" >&2; exit 1; }
work=$(mktemp -d /tmp/vendari-bench.XXXXXX)
trap 'scripts/test-engine.sh stop "$work" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
scripts/test-engine.sh start "$work" >/dev/null
reference=$(scripts/test-engine.sh big-image "$work" "$size_mb")
image=${reference#*/}  # without the registry, which the pull puts back in front
echo "image $reference with $size_mb MB of random data"
"$bench" pull "$work/engine.json" "$image"
