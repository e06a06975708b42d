#!/usr/bin/env bash
# Peak memory and wall time of downloading and unpacking large code bundles through ZipManager,
# and its unpacking against bsdtar unpacking the same archive file.
#   bench/bundle_extract.sh [sizes_mb] [rounds]     (default 50,200 and 3)
# For each size (comma separated) makes a ZIP of about that many MB in a few thousand files
# (deflated text and stored random bytes, as zip tools store what does not compress), serves it
# with Python's HTTP server on 127.0.0.1 and runs build/bench/vendari-bundle-bench on it. The
# archive goes to disk, not into memory: the deployment's peak memory should be about the same
# for every size.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes_mb=${1:-50,200}
rounds=${2:-3}

bench=build/bench/vendari-bundle-bench
cmake --build build --target vendari-bundle-bench >/dev/null ||
  { echo "configure the build first: scripts/build.sh native" >&2; exit 1; }
command -v bsdtar >/dev/null || { echo "bsdtar is missing: apt-get install libarchive-tools" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is missing: apt-get install time" >&2; exit 1; }
work=$(mktemp -d /tmp/vendari-bench.XXXXXX)
trap 'kill "${server:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/site"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/site" 0 >"$work/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the HTTP server did not start" >&2; exit 1; }

summary=()
for size_mb in ${sizes_mb//,/ }; do
zip="$work/site/bundle-$size_mb.zip"
rm -rf "$work/programs" "$work/bsdtar" && mkdir -p "$work/programs"
python3 - "$zip" "$size_mb" <<'PY'
import random, sys, zipfile
path, size_mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 10))) for _ in range(5000)]
files = max(100, size_mb * 30)
# About 60% of the archive in random bytes, the rest in text that deflates about 2:1.
random_bytes = size_mb * 0.6 * 1048576 / (files / 2)
text_bytes = size_mb * 0.4 * 2 * 1048576 / (files / 2)
with zipfile.ZipFile(path, "w") as archive:
    for index in range(files):
        name = f"pkg{index % 40}/mod{index % 7}/file{index}"
        size = int(rng.uniform(0.2, 1.8) * (random_bytes if index % 2 else text_bytes))
        if index % 2:
            archive.writestr(name + ".bin", rng.randbytes(size), zipfile.ZIP_STORED)
        else:
            text = []
            length = 0
            while length < size:
                line = " ".join(rng.choices(words, k=12)) + "\n"
                text.append(line)
                length += len(line)
            archive.writestr(name + ".txt", "".join(text), zipfile.ZIP_DEFLATED)
PY
zip_bytes=$(stat -c %s "$zip")
entries=$(bsdtar -tf "$zip" | wc -l)
unpacked_kb=$(mkdir "$work/probe" && bsdtar -xf "$zip" -C "$work/probe" && du -sk "$work/probe" | cut -f1)
rm -rf "$work/probe"
echo "archive: $((zip_bytes / 1048576)) MB, $entries entries, $((unpacked_kb / 1024)) MB unpacked"

echo "== ZipManager (log lines at info to a file, as in production)"
"$bench" "http://127.0.0.1:$port/bundle-$size_mb.zip" "$work/programs" --rounds "$rounds" \
  2>"$work/agent.log" | tee "$work/bench.out"
echo "agent log lines over all rounds: $(wc -l <"$work/agent.log")"

echo "== bsdtar -xf from the file"
: >"$work/bsdtar.out"
for round in $(seq "$rounds"); do
  rm -rf "$work/bsdtar" && mkdir "$work/bsdtar"
  /usr/bin/time -f "round $round: %e s, peak %M kB" bsdtar -xf "$zip" -C "$work/bsdtar" \
    2>>"$work/bsdtar.out"
done
cat "$work/bsdtar.out"
rm -rf "$work/bsdtar" "$work/programs"

best_unpack=$(sed -E -n 's/.* unpack ([0-9.]+) s,.*/\1/p' "$work/bench.out" | sort -g | head -1)
best_bsdtar=$(sed -E -n 's/.*: ([0-9.]+) s, peak.*/\1/p' "$work/bsdtar.out" | sort -g | head -1)
peak=$(sed -E -n 's/.* deploy [0-9.]+ s, peak ([0-9.]+) MB.*/\1/p' "$work/bench.out" | sort -g | tail -1)
growth=$(sed -E -n 's/.* deploy [0-9.]+ s, peak ([0-9.]+) MB \(resident before ([0-9.]+) MB\).*/\1 \2/p' \
  "$work/bench.out" | awk '{g = $1 - $2; if (g > max) max = g} END {printf "%.1f", max}')
line=$(awk -v size="$size_mb" -v unpack="$best_unpack" -v tar="$best_bsdtar" -v peak="$peak" \
    -v growth="$growth" -v zip_mb="$(awk -v b="$zip_bytes" 'BEGIN {printf "%.1f", b / 1048576}')" 'BEGIN {
  printf "%s MB: unpacking %.3f s, bsdtar %.3f s: ratio %.2f (goal <= 1.2); deployment peak %.1f MB, %.1f MB above the resident size before, for a %.1f MB archive", size, unpack, tar, unpack / tar, peak, growth, zip_mb
}')
echo "== $line"
summary+=("$line")
rm -f "$zip"
done

echo "== summary (best of $rounds rounds; the deployment peaks should be about equal)"
printf '   %s\n' "${summary[@]}"
