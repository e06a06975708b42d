#!/usr/bin/env bash
# Installs, builds and starts the agent with the production cloud endpoints, in run/, a working
# directory holding the example configuration. With no cloud reachable the agent runs
# autonomous; stop it with Ctrl-C. To see it at work against a local cloud: scripts/demo.sh.
# The agent is built in build-run/, the native flavour's settings without tests, so that the
# native flavour's build/ keeps its tests (scripts/build.sh, ctest --test-dir build).
# Environment: LOG_FILTER_LEVEL (error, warn, info, debug, trace); VENDARI_JOBS caps the build's
# parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/flavours.sh

scripts/install-deps.sh --no-browser
flavour_settings native
cmake -S . -B build-run -G Ninja "${flavour_args[@]}" -DVENDARI_BUILD_TESTS=OFF \
  -DVENDARI_BUILD_CLOUD=OFF
cmake --build build-run --parallel ${VENDARI_JOBS:+"$VENDARI_JOBS"} --target vendari
mkdir -p run/config
[ -f run/config/default.yml ] || cp config/default.yml run/config/default.yml
cd run
exec ../build-run/vendari start
