# The build flavours in one place: each one's build directory and CMake arguments.
# Sourced by scripts/build.sh and scripts/test.sh; `flavour_settings NAME` sets `flavour_dir`
# and the array `flavour_args`, or fails for an unknown name.
#   native   build/         Release, the host's architecture, built with clang
#   asan     build-asan/    Debug with AddressSanitizer and UBSan, built with clang; also the fuzz
#                           targets (scripts/fuzz.sh)
#   tsan     build-tsan/    Debug with ThreadSanitizer, built with GCC
#   armhf    build-armhf/   Release, ARMv7 hard-float, built with GCC (tests run under qemu)
# The device's build is GCC's (armhf). clang builds the host's flavours: it compiles the tests'
# unoptimised and instrumented code in about half of GCC's time (a Beast-heavy source under the
# sanitizers: 71 s instead of 165); and so the code meets two compilers.
vendari_flavours=(native asan tsan armhf)

flavour_settings() {
  case "$1" in
    native)
      flavour_dir=build
      flavour_args=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release)
      ;;
    # The sanitizers' reports need file and line only: -g1 (line tables) instead of full debug
    # information saves about a seventh of the compile time and memory of a Beast-heavy source.
    asan)
      flavour_dir=build-asan
      flavour_args=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
                    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVENDARI_SANITIZE=ON -DVENDARI_FUZZ=ON)
      ;;
    tsan)
      flavour_dir=build-tsan
      flavour_args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVENDARI_TSAN=ON)
      ;;
    armhf)
      flavour_dir=build-armhf
      flavour_args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake)
      ;;
    *)
      echo "unknown flavour: $1 (${vendari_flavours[*]})" >&2
      return 2
      ;;
  esac
}
