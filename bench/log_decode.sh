#!/usr/bin/env bash
# CPU time of following a container's log through the agent's engine client (HTTP, frames and
# each line's time), against reading the same reply raw from the socket, in the same run.
#   bench/log_decode.sh [lines]     (default 1000000)
# Starts its own engine (scripts/test-engine.sh) in a temporary directory and a container that
# writes the lines and exits, so both reads see the same, finished stream.
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-1000000}

bench=build/bench/vendari-engine-bench
cmake --build build --target vendari-engine-bench >/dev/null ||
  { echo "configure the build first: scripts/build.sh native" >&2; exit 1; }
work=$(mktemp -d /tmp/vendari-bench.XXXXXX)
trap 'scripts/test-engine.sh stop "$work" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
scripts/test-engine.sh start "$work" >/dev/null

socket=$work/engine.sock
image=$(scripts/test-engine.sh field "$work" local_image)
api() { curl -sf --unix-socket "$socket" "$@"; }
api -X POST -H 'Content-Type: application/json' \
  -d "{\"Image\":\"$image\",\"Cmd\":[\"sh\",\"-c\",\"seq 1 $lines | sed 's/\$/ lorem ipsum dolor sit amet/'\"]}" \
  "http://d/containers/create?name=bench-logs" >/dev/null
api -X POST "http://d/containers/bench-logs/start" >/dev/null
for _ in $(seq 600); do
  api "http://d/containers/bench-logs/json" | grep -q '"Running":false' && break
  sleep 0.5
done
echo "container wrote $lines lines and exited"
"$bench" logs "$work/engine.json" bench-logs
