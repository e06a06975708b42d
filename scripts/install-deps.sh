#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and cross-building the agent needs.
# Idempotent and non-interactive; run as root (or through sudo).
#   scripts/install-deps.sh          native toolchain and libraries
#   scripts/install-deps.sh --armhf  also the ARMv7 hard-float cross toolchain, libraries and qemu
#   scripts/install-deps.sh --no-browser  without Chromium, which only the page's test needs
#   scripts/install-deps.sh --no-clang    without clang and lld, which only the native and
#                                         sanitizer flavours and the fuzz targets need
#   scripts/install-deps.sh --no-engine   without the container engine and registry, which
#                                         only the tests and the demo need
#   scripts/install-deps.sh --package     also what scripts/package.sh and the packages' test
#                                         need (dpkg-dev, lintian, and sudo for visudo)
set -euo pipefail

want_armhf=false
want_browser=true
want_clang=true
want_engine=true
want_package=false
for arg in "$@"; do
  case "$arg" in
    --armhf) want_armhf=true ;;
    --no-browser) want_browser=false ;;
    --no-clang) want_clang=false ;;
    --no-engine) want_engine=false ;;
    --package) want_package=true ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# Libraries built for the target architecture (":armhf" is appended for the cross build).
target_libs=(
  libboost1.81-dev libboost-url1.81-dev libssl-dev libzip-dev libzstd-dev zlib1g-dev libbz2-dev
  libspdlog-dev libnghttp2-dev libgtest-dev libgmock-dev
)
# Header-only and architecture-independent packages.
common=(nlohmann-json3-dev libcli11-dev libexpected-dev libyaml-cpp-dev)
tools=(build-essential cmake ninja-build pkg-config ca-certificates openssl ccache)
# clang builds the native and sanitizer flavours and the fuzz targets (its sanitizer runtimes:
# libclang-rt); lld links.
clang_tools=(clang libclang-rt-14-dev lld)
# The engine tests run a real container engine and a private registry on this machine
# (scripts/test-engine.sh); they always run natively, also for the cross build.
engine=(podman runc uidmap busybox-static docker-registry apache2-utils curl python3)
# The app screen's page is checked in headless Chromium, natively also for the cross build.
browser=(chromium)
# Debian packages of the agent (scripts/package.sh): Debian's tools and lintian; the packages'
# test checks the sudoers rule with visudo, the unit with systemd-analyze, and installs into a
# copy of this system's root, where the agent's dependencies (sudo, adduser) must be installed.
package_tools=(dpkg-dev binutils lintian sudo adduser systemd curl)

packages=("${tools[@]}" "${common[@]}" "${target_libs[@]}")
if $want_engine; then packages+=("${engine[@]}"); fi
if $want_clang; then packages+=("${clang_tools[@]}"); fi
if $want_package; then packages+=("${package_tools[@]}"); fi
if $want_browser; then packages+=("${browser[@]}"); fi
if $want_armhf; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
  fi
  # gdb-multiarch reads the cores of test runs that crash under the emulator (scripts/emulate.sh).
  packages+=(g++-arm-linux-gnueabihf qemu-user-static gdb-multiarch)
  for lib in "${target_libs[@]}"; do packages+=("$lib:armhf"); done
  # libyaml-cpp-dev cannot be installed for two architectures at once; its headers are the same
  # for both, so the cross build takes them from the native package and links the armhf library.
  packages+=(libyaml-cpp0.7:armhf)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
