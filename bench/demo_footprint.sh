#!/usr/bin/env bash
# CPU time, wake-ups, TLS handshakes and memory of the demo's agent (scripts/demo.sh, running in
# another terminal) while it is online and streams its sample program's log lines (one a second),
# over the given time.
#   bench/demo_footprint.sh [seconds]      (default 600)
# Compare with bench/link_idle.sh: the same agent online with nothing to do. Wake-ups are the
# context switches of all the agent's threads; handshakes are those the local cloud's servers
# completed, full and resumed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
demo=run/demo
pid=$(cat "$demo/agent.pid" 2>/dev/null) || { echo "start scripts/demo.sh first" >&2; exit 1; }
[ -d "/proc/$pid" ] || { echo "the demo's agent ($pid) is not running" >&2; exit 1; }
cloud() {
  build-demo/vendari-cloud --control http://127.0.0.1:18445 --token-file run/demo/control.token "$@"
}
lines() { cloud logs sample | wc -l; }

handshakes() { cloud handshakes | tr -d ' \n'; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
switches() {
  cat /proc/"$pid"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n}'
}
kb() { awk -v key="$2:" '$1 == key {print $2}' "$1"; }
hz=$(getconf CLK_TCK)
start_ticks=$(ticks)
start_switches=$(switches)
start_handshakes=$(handshakes)
start_lines=$(lines)
max_rss=0 max_pss=0
for _ in $(seq $((seconds / 10))); do
  sleep 10
  rss=$(kb "/proc/$pid/status" VmRSS)
  pss=$(kb "/proc/$pid/smaps_rollup" Pss)
  [ "$rss" -gt "$max_rss" ] && max_rss=$rss
  [ "$pss" -gt "$max_pss" ] && max_pss=$pss
done
end_ticks=$(ticks)
end_switches=$(switches)
end_handshakes=$(handshakes)
end_lines=$(lines)
awk -v t=$((end_ticks - start_ticks)) -v hz="$hz" -v s="$seconds" -v n=$((end_lines - start_lines)) \
  -v w=$((end_switches - start_switches)) 'BEGIN {
  printf "demo, online, sample program logging, %ds: CPU %.2f s = %.3f %% of one core, %.1f wake-ups a second; %d log lines delivered\n",
    s, t / hz, 100 * t / hz / s, w / s, n }'
handshake_field() { sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" <<<"$1"; }
awk -v f=$(($(handshake_field "$end_handshakes" full) - $(handshake_field "$start_handshakes" full))) \
  -v r=$(($(handshake_field "$end_handshakes" resumed) - $(handshake_field "$start_handshakes" resumed))) \
  -v s="$seconds" 'BEGIN {
  printf "TLS handshakes with the cloud: %.1f a minute (%d full, %d resumed)\n", 60 * (f + r) / s, f, r }'
echo "highest of the 10-second samples: VmRSS $max_rss kB, Pss $max_pss kB"
awk '/^(VmRSS|VmHWM|RssAnon|RssFile|Threads):/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' \
  "/proc/$pid/status"
awk '/^(Pss|Private_Dirty):/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' \
  "/proc/$pid/smaps_rollup"
