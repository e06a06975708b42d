#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test of the given flavours
# (scripts/flavours.sh; by default the build with AddressSanitizer and UndefinedBehaviorSanitizer
# and the ARMv7 build under qemu); then, for the default run, runs each fuzz target for a few
# seconds. The plain native build runs the same tests as the sanitizer build, and the shipped
# optimised code is built and tested in the ARMv7 flavour, so it is left out of the default run
# (`scripts/test.sh native` builds and tests it).
#   scripts/test.sh [native|asan|tsan|armhf ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/flavours.sh

flavours=("$@")
if [ ${#flavours[@]} -eq 0 ]; then flavours=(asan armhf); fi
for flavour in "${flavours[@]}"; do flavour_settings "$flavour" || exit 2; done

scripts/install-deps.sh --armhf --package

# One flavour at a time: each build already keeps every core busy, and two at once would only
# make them fight over memory.
jobs=${VENDARI_JOBS:-$(nproc)}
for flavour in "${flavours[@]}"; do
  echo "==> $flavour"
  started=$SECONDS
  scripts/build.sh "$flavour"
  built=$SECONDS
  flavour_settings "$flavour"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS="suppressions=$PWD/test/tsan.supp second_deadlock_stack=1" \
    ctest --test-dir "$flavour_dir" --output-on-failure --parallel "$jobs"
  echo "==> $flavour: built in $((built - started)) s, tested in $((SECONDS - built)) s"
done
if [ $# -eq 0 ]; then
  # Every decoder of outside input, fuzzed briefly from its seeds (scripts/fuzz.sh).
  started=$SECONDS
  scripts/fuzz.sh 10
  echo "==> fuzz: $((SECONDS - started)) s"
fi
echo "all tests passed"
