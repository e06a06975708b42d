#!/usr/bin/env bash
# Prints the agent's footprint: stripped binary size for x86_64 and armhf, and the resident
# memory of `vendari start` running autonomous (no cloud answers) for a while.
#   bench/footprint.sh [seconds]      (default 30)
# Expects the Release builds of scripts/build.sh native and scripts/build.sh armhf.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

echo "== stripped binary size"
for pair in "x86_64:build/vendari:strip" "armhf:build-armhf/vendari:arm-linux-gnueabihf-strip"; do
  IFS=: read -r arch binary strip_tool <<<"$pair"
  if [ -x "$binary" ] && command -v "$strip_tool" >/dev/null; then
    "$strip_tool" -o "$work/vendari-$arch" "$binary"
    printf '%-7s %8d bytes (%s)\n' "$arch" "$(stat -c %s "$work/vendari-$arch")" "$binary"
  else
    printf '%-7s not built (%s)\n' "$arch" "$binary"
  fi
done

echo "== resident memory of 'vendari start', autonomous, ${seconds}s, x86_64"
mkdir -p "$work/agent/config"
cp config/default.yml "$work/agent/config/default.yml"
(cd "$work/agent" && exec "$OLDPWD/build/vendari" start 2>"$work/agent.log") &
pid=$!
peak=0
for _ in $(seq "$seconds"); do
  sleep 1
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  [ "$rss" -gt "$peak" ] && peak=$rss
done
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
echo "final VmRSS ${rss} kB, sampled peak ${peak} kB, VmHWM ${hwm} kB, threads ${threads}"
awk '/^(RssAnon|RssFile):/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' "/proc/$pid/status"
awk '/^(Pss|Private_Dirty):/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' \
  "/proc/$pid/smaps_rollup"
