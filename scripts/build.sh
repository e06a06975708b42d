#!/usr/bin/env bash
# Configures and builds one flavour of the agent with its tests (the flavours and their build
# directories: scripts/flavours.sh).
#   scripts/build.sh native|asan|tsan|armhf [cmake options]
# Extra arguments go to CMake (for example -DVENDARI_API_BASE_URL=https://...).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/flavours.sh

flavour=${1:-native}
shift || true
flavour_settings "$flavour" || exit 2
cmake -S . -B "$flavour_dir" -G Ninja -DVENDARI_BUILD_TESTS=ON "${flavour_args[@]}" "$@"
cmake --build "$flavour_dir" --parallel
