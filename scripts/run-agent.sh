#!/usr/bin/env bash
# Installs, builds and starts the agent with the production cloud endpoints, in run/, a working
# directory holding the example configuration. With no cloud reachable the agent runs
# autonomous; stop it with Ctrl-C. To see it at work against a local cloud: scripts/demo.sh.
# Environment: LOG_FILTER_LEVEL (error, warn, info, debug, trace).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --no-browser
scripts/build.sh native -DVENDARI_BUILD_TESTS=OFF -DVENDARI_BUILD_CLOUD=OFF
mkdir -p run/config
[ -f run/config/default.yml ] || cp config/default.yml run/config/default.yml
cd run
exec ../build/vendari start
