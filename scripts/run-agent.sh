#!/usr/bin/env bash
# Installs, builds and starts the agent in run/, a working directory holding the example
# configuration. With no cloud reachable the agent runs autonomous; stop it with Ctrl-C.
# Environment: LOG_FILTER_LEVEL (error, warn, info, debug, trace).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh native -DVENDARI_BUILD_TESTS=OFF
mkdir -p run/config
[ -f run/config/default.yml ] || cp config/default.yml run/config/default.yml
cd run
exec ../build/vendari start
