#!/usr/bin/env bash
# CPU time, wake-ups, TLS handshakes and memory of the agent while it is online with an idle
# command-and-control link, then CPU time and wake-ups while it is autonomous (the cloud gone).
#   bench/link_idle.sh [seconds]      (default 60, for each of the two)
# VENDARI_BENCH_API_PORT and VENDARI_BENCH_QUEUE_PORT move the cloud off its ports 18443 and
# 18444, so that two checkouts can run it at once.
# Runs the local cloud (build/vendari-cloud, built by scripts/build.sh native, or the sanitizer
# build's) and an agent built against it in build-bench/ (base URLs on 127.0.0.1), then samples
# /proc for the given time. Wake-ups are the context switches of all the agent's threads: each
# is a thread that went to sleep or was put off the CPU, so at rest each is one wake-up.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
api_port=${VENDARI_BENCH_API_PORT:-18443}
queue_port=${VENDARI_BENCH_QUEUE_PORT:-18444}

cloud=build/vendari-cloud
[ -x "$cloud" ] || cloud=build-asan/vendari-cloud
[ -x "$cloud" ] || { echo "build it first: scripts/build.sh native" >&2; exit 1; }
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENDARI_BUILD_TESTS=OFF \
  -DVENDARI_API_BASE_URL="https://127.0.0.1:$api_port" \
  -DVENDARI_MQ_BASE_URL="wss://127.0.0.1:$queue_port/ws/v2/consumer/persistent/public/default" \
  >/dev/null
cmake --build build-bench --target vendari >/dev/null
# A binary just linked has dirty pages in the page cache, which smaps counts as the agent's own
# Private_Dirty until they are written back.
sync build-bench/vendari

work=$(mktemp -d)
trap 'kill "${agent:-}" "${cloud_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
"$cloud" --token-file "$work/control.token" serve --api-port "$api_port" \
  --queue-port "$queue_port" --channel-port 0 --control-port 0 --ca-file "$work/ca.pem" \
  >"$work/cloud.out" &
cloud_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/cloud.out" 2>/dev/null && break; sleep 0.1; done
ca=$work/ca.pem
control=$(sed -n 's/^control //p' "$work/cloud.out")
handshakes() {
  "$cloud" --control "$control" --token-file "$work/control.token" handshakes | tr -d ' \n' |
    sed 's/.*"full":\([0-9]*\).*"resumed":\([0-9]*\).*/\1 \2/'
}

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
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n}'
}
hz=$(getconf CLK_TCK)
# sample LABEL: CPU and wake-ups of the agent over the next $seconds.
sample() {
  local start_ticks start_switches end_ticks end_switches
  start_ticks=$(ticks "$agent")
  start_switches=$(switches "$agent")
  sleep "$seconds"
  end_ticks=$(ticks "$agent")
  end_switches=$(switches "$agent")
  awk -v t=$((end_ticks - start_ticks)) -v w=$((end_switches - start_switches)) -v hz="$hz" \
    -v s="$seconds" -v label="$1" 'BEGIN {
    printf "%s, %ds: CPU %.2f s = %.3f %% of one core, %.1f wake-ups a second\n",
      label, s, t / hz, 100 * t / hz / s, w / s }'
}

# RssFile is mostly shared-library code, shared with every other process that maps it; Pss
# divides it among them, Private_Dirty is what the agent alone costs.
memory() {
  awk '/^(VmRSS|VmHWM|RssAnon|RssFile|Threads):/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' \
    "/proc/$agent/status"
  awk '/^(Pss|Private_Dirty):/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' \
    "/proc/$agent/smaps_rollup"
}

read -r full_before resumed_before <<<"$(handshakes)"
sample "online, idle link"
read -r full_after resumed_after <<<"$(handshakes)"
awk -v f=$((full_after - full_before)) -v r=$((resumed_after - resumed_before)) -v s="$seconds" \
  'BEGIN { printf "TLS handshakes with the cloud: %.1f a minute (%d full, %d resumed)\n",
           60 * (f + r) / s, f, r }'
memory
echo "agent log lines: $(wc -l <"$work/agent.log"), reconnections: $(grep -c 'Reconnecting' "$work/agent.log")"

# Without its cloud the agent is autonomous and has nothing at all to do.
kill "$cloud_pid"
wait "$cloud_pid" 2>/dev/null || true
for _ in $(seq 300); do
  grep -q 'to autonomous mode' "$work/agent.log" && break
  sleep 0.1
done
sleep 2
sample "autonomous, no cloud"
memory
