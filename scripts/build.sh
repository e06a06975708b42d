#!/usr/bin/env bash
# Configures and builds one flavour of the agent with its tests (the flavours and their build
# directories: scripts/flavours.sh).
#   scripts/build.sh native|asan|tsan|armhf [cmake options] [--target name...]
# Extra arguments go to CMake (for example -DVENDARI_API_BASE_URL=https://...); the names after
# --target are built instead of everything. VENDARI_JOBS, when set, caps the parallel jobs (for
# builds that share the machine); otherwise Ninja's default for the machine's cores.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/flavours.sh

flavour=${1:-native}
shift || true
flavour_settings "$flavour" || exit 2
options=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = --target ]; then
    shift
    targets=("$@")
    break
  fi
  options+=("$1")
  shift
done
# A build directory configured with another compiler starts afresh: CMake would drop its cache
# by itself and configure again without the flavour's other options.
fresh=()
cache=$flavour_dir/CMakeCache.txt
for arg in "${flavour_args[@]}"; do
  if [[ "$arg" == -DCMAKE_CXX_COMPILER=* ]] && [ -f "$cache" ]; then
    wanted=$(command -v "${arg#*=}" || true)
    cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
    if [ "$wanted" != "$cached" ]; then fresh=(--fresh); fi
  fi
done
cmake "${fresh[@]}" -S . -B "$flavour_dir" -G Ninja -DVENDARI_BUILD_TESTS=ON "${flavour_args[@]}" \
  "${options[@]}"
cmake --build "$flavour_dir" --parallel ${VENDARI_JOBS-} ${targets[@]+--target "${targets[@]}"}
