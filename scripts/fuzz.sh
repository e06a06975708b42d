#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the sanitizer flavour (build-asan/, AddressSanitizer and
# UBSan included) and runs each for the given number of seconds over a copy of its seed corpus.
#   scripts/fuzz.sh [seconds] [target...]    default: 10 seconds, every target
# New inputs and anything a target finds go to build-asan/fuzz-runs/<target>/, never into the
# repository. Exits non-zero when any target crashed, leaked, timed out or broke a property.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/flavours.sh

seconds=${1:-10}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi
scripts/install-deps.sh --no-browser
scripts/build.sh asan --target "${targets[@]/%/_fuzz}"
flavour_settings asan
build=$flavour_dir

runs=$build/fuzz-runs
# The targets' own files (unpacked bundles, position files) go to memory when it can hold them:
# the position files are synced on every save, which a disk makes slow.
scratch_root=/dev/shm
[ -d "$scratch_root" ] && [ -w "$scratch_root" ] || scratch_root=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_root/vendari-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# fuzz_one TARGET: one target's run; its report goes to the run's "report" file, and the file
# "failed" marks a run that found something.
fuzz_one() {
  local target=$1
  local run=$runs/$target
  rm -rf "$run"
  mkdir -p "$run/corpus" "$scratch/$target"
  if [ -d "fuzz/corpus/$target" ]; then cp -r "fuzz/corpus/$target/." "$run/corpus/"; fi
  local seeds status=0 executions corpus findings
  seeds=$(find "$run/corpus" -type f | wc -l)

  # Each target gets a temporary directory of its own: the archive target watches all of it.
  TMPDIR="$scratch/$target" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$PWD/$run/" "$run/corpus" >"$run/log" 2>&1 || status=$?

  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -n 1)
  corpus=$(find "$run/corpus" -type f | wc -l)
  findings=$(find "$run" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o \
    -name 'timeout-*' -o -name 'oom-*' \) | sort)
  {
    if [ "$status" -eq 0 ] && [ -z "$findings" ]; then
      echo "fuzz $target: ${executions:-?} executions in ${seconds}s, corpus $seeds -> $corpus inputs, nothing found"
    else
      echo "fuzz $target: FAILED (exit status $status) after ${executions:-?} executions; log $run/log"
      for finding in $findings; do echo "  input: $finding"; done
      grep -m 5 -E 'ERROR|fuzz property broken|runtime error' "$run/log" | sed 's/^/  /' || true
      touch "$run/failed"
    fi
  } >"$run/report"
}

# As many targets at a time as there are cores: each target runs on one.
parallel=$(nproc)
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  fuzz_one "$target" &
done
wait

failed=()
for target in "${targets[@]}"; do
  cat "$runs/$target/report" 2>/dev/null || echo "fuzz $target: no report"
  if [ -e "$runs/$target/failed" ] || [ ! -e "$runs/$target/report" ]; then failed+=("$target"); fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing found nothing in ${#targets[@]} targets"
