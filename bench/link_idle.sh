#!/usr/bin/env bash
# CPU time and memory of the agent while it is online with an idle command-and-control link.
#   bench/link_idle.sh [seconds]      (default 60)
# Runs the local cloud (build/vendari-cloud, built by scripts/build.sh native) and an agent
# built against it in build-bench/ (base URLs on 127.0.0.1), then samples /proc for the given
# time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
api_port=18443
queue_port=18444

cloud=build/vendari-cloud
[ -x "$cloud" ] || { echo "build it first: scripts/build.sh native" >&2; exit 1; }
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENDARI_BUILD_TESTS=OFF \
  -DVENDARI_API_BASE_URL="https://127.0.0.1:$api_port" \
  -DVENDARI_MQ_BASE_URL="wss://127.0.0.1:$queue_port/ws/v2/consumer/persistent/public/default" \
  >/dev/null
cmake --build build-bench --target vendari >/dev/null

work=$(mktemp -d)
trap 'kill "${agent:-}" "${cloud_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
"$cloud" --token-file "$work/control.token" serve --api-port "$api_port" \
  --queue-port "$queue_port" --channel-port 0 --control-port 0 --ca-file "$work/ca.pem" \
  >"$work/cloud.out" &
cloud_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/cloud.out" 2>/dev/null && break; sleep 0.1; done
ca=$work/ca.pem

mkdir -p "$work/agent/config"
cp config/default.yml "$work/agent/config/default.yml"
(cd "$work/agent" && SSL_CERT_FILE="$ca" exec "$OLDPWD/build-bench/vendari" start \
  2>"$work/agent.log") &
agent=$!
for _ in $(seq 300); do
  grep -q 'Websocket connection created successfully' "$work/agent.log" && break
  sleep 0.1
done
grep -q 'Websocket connection created successfully' "$work/agent.log" ||
  { echo "the agent did not connect:" >&2; cat "$work/agent.log" >&2; exit 1; }
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
start=$(ticks "$agent")
sleep "$seconds"
end=$(ticks "$agent")
awk -v t=$((end - start)) -v hz="$hz" -v s="$seconds" 'BEGIN {
  printf "online, idle link, %ds: CPU %.2f s = %.3f %% of one core\n", s, t / hz, 100 * t / hz / s }'
awk '/^(VmRSS|VmHWM|RssAnon|RssFile|Threads):/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' \
  "/proc/$agent/status"
# RssFile is mostly shared-library code, shared with every other process that maps it; Pss
# divides it among them, Private_Dirty is what the agent alone costs.
awk '/^(Pss|Private_Dirty):/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' \
  "/proc/$agent/smaps_rollup"
echo "agent log lines: $(wc -l <"$work/agent.log"), reconnections: $(grep -c 'Reconnecting' "$work/agent.log")"
