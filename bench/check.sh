#!/usr/bin/env bash
# How long `vendari check` takes: when every check passes, when the cloud refuses connections,
# and when it takes them but never answers (each step then gives up after its 5 s limit).
#   bench/check.sh [runs]      (default 5 of each)
# Runs the local cloud (build/vendari-cloud, built by scripts/build.sh native, or the sanitizer
# build's), a container engine (scripts/test-engine.sh, state in build-bench/check-engine/) and
# the agent built against both in build-bench/ (base URLs on 127.0.0.1, as bench/link_idle.sh
# builds it, plus the engine's socket). VENDARI_BENCH_API_PORT and VENDARI_BENCH_QUEUE_PORT move
# the cloud off its ports 18443 and 18444. Run it as root (the engine).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
api_port=${VENDARI_BENCH_API_PORT:-18443}
queue_port=${VENDARI_BENCH_QUEUE_PORT:-18444}
root=$PWD
engine=$root/build-bench/check-engine

cloud=build/vendari-cloud
[ -x "$cloud" ] || cloud=build-asan/vendari-cloud
[ -x "$cloud" ] || { echo "build it first: scripts/build.sh native" >&2; exit 1; }
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENDARI_BUILD_TESTS=OFF \
  -DVENDARI_API_BASE_URL="https://127.0.0.1:$api_port" \
  -DVENDARI_MQ_BASE_URL="wss://127.0.0.1:$queue_port/ws/v2/consumer/persistent/public/default" \
  -DVENDARI_DOCKER_SOCKET="$engine/engine.sock" -DVENDARI_WEB_PORT=18480 >/dev/null
cmake --build build-bench --target vendari >/dev/null

work=$(mktemp -d)
cleanup() {
  kill "${cloud_pid:-}" "${silent_pid:-}" 2>/dev/null || true
  scripts/test-engine.sh stop "$engine" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
scripts/test-engine.sh start "$engine" >"$work/engine.log" 2>&1 ||
  { cat "$work/engine.log" >&2; exit 1; }

start_cloud() {
  "$cloud" --token-file "$work/control.token" serve --api-port "$api_port" \
    --queue-port "$queue_port" --channel-port 0 --control-port 0 --ca-file "$work/ca.pem" \
    >"$work/cloud.out" &
  cloud_pid=$!
  for _ in $(seq 100); do grep -q '^ready' "$work/cloud.out" 2>/dev/null && break; sleep 0.1; done
}
start_cloud

# The device: its identity, and tools of which sudo allows the agent's commands.
mkdir -p "$work/agent/config" "$work/bin"
cp config/default.yml "$work/agent/config/default.yml"
chmod 600 "$work/agent/config/default.yml"
for tool in wg-quick sysctl; do printf '#!/bin/sh\nexit 0\n' >"$work/bin/$tool"; done
printf '#!/bin/sh\n[ "$1 $2" = "-n -l" ]\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

# time_check LABEL: the wall time of each run, the slowest, and the exit status of the last.
time_check() {
  local label=$1 times=() status=0 started elapsed
  for _ in $(seq "$runs"); do
    started=$(date +%s%N)
    status=0
    (cd "$work/agent" && SSL_CERT_FILE="$work/ca.pem" PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
      "$root/build-bench/vendari" check >"$work/check.out") || status=$?
    elapsed=$((($(date +%s%N) - started) / 1000000))
    times+=("$elapsed")
  done
  printf '%s: %s ms (runs: %s), exit status %d, %s\n' "$label" \
    "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")" "${times[*]}" \
    "$status" "$(tail -1 "$work/check.out")"
}

time_check "all checks pass (median)"
grep '✗' "$work/check.out" || true

kill "$cloud_pid"
wait "$cloud_pid" 2>/dev/null || true
time_check "cloud refuses connections (median)"

# Takes connections into its backlog and never says a word.
python3 -c '
import socket, sys, time
listeners = []
for port in sys.argv[1:]:
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(port))); s.listen(64); listeners.append(s)
time.sleep(3600)' "$api_port" "$queue_port" &
silent_pid=$!
sleep 0.5
time_check "cloud silent (median)"
grep '✗' "$work/check.out" || true
