#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: the native build, the build
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the ARMv7 build under qemu; then
# runs each fuzz target for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --armhf

jobs=$(nproc)
for flavour in native asan armhf; do
  echo "==> $flavour"
  scripts/build.sh "$flavour"
  case "$flavour" in native) dir=build ;; *) dir=build-$flavour ;; esac
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure --parallel "$jobs"
done
# Every decoder of outside input, fuzzed briefly from its seeds (scripts/fuzz.sh).
scripts/fuzz.sh 10
echo "all tests passed"
