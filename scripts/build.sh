#!/usr/bin/env bash
# Configures and builds one flavour of the agent with its tests.
#   scripts/build.sh native   build/        Release, the host's architecture
#   scripts/build.sh asan     build-asan/   Debug with AddressSanitizer and UBSan
#   scripts/build.sh armhf    build-armhf/  Release, ARMv7 hard-float (tests run under qemu)
# Extra arguments go to CMake (for example -DVENDARI_API_BASE_URL=https://...).
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-native}
shift || true
case "$flavour" in
  native) dir=build; args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DVENDARI_SANITIZE=ON) ;;
  armhf) dir=build-armhf; args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake) ;;
  *) echo "unknown flavour: $flavour (native, asan or armhf)" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DVENDARI_BUILD_TESTS=ON "${args[@]}" "$@"
cmake --build "$dir" --parallel
