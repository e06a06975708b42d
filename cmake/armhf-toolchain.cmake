# ARMv7 hard-float cross build with Debian's cross compiler and armhf multiarch packages
# (scripts/install-deps.sh --armhf). Tests run under qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

# The compilers and the emulator are looked up on PATH, so another install location or a
# wrapper in front of them works without editing this file.
set(vendari_target_triplet arm-linux-gnueabihf)
find_program(VENDARI_ARMHF_CC NAMES ${vendari_target_triplet}-gcc REQUIRED)
find_program(VENDARI_ARMHF_CXX NAMES ${vendari_target_triplet}-g++ REQUIRED)
find_program(VENDARI_ARMHF_EMULATOR NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_C_COMPILER ${VENDARI_ARMHF_CC})
set(CMAKE_CXX_COMPILER ${VENDARI_ARMHF_CXX})
# The armhf multiarch packages bring the target's own loader and C library to /lib, so qemu needs
# no separate prefix (and mixing the cross toolchain's C library with them crashes threads).
# Tests run through scripts/emulate.sh, which reports a crashed run with its backtraces.
find_program(VENDARI_BASH NAMES bash REQUIRED)
get_filename_component(vendari_emulate_script ${CMAKE_CURRENT_LIST_DIR}/../scripts/emulate.sh
                       ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VENDARI_BASH} ${vendari_emulate_script}
    ${VENDARI_ARMHF_EMULATOR})

# Where the target's libraries live, as the compiler itself reports it: its multiarch name below
# its system root ("/" for Debian's cross compilers, which use the multiarch directories).
execute_process(COMMAND ${VENDARI_ARMHF_CC} -print-multiarch
                OUTPUT_VARIABLE vendari_target_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${VENDARI_ARMHF_CC} -print-sysroot
                OUTPUT_VARIABLE vendari_target_sysroot OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT vendari_target_multiarch)
  set(vendari_target_multiarch ${vendari_target_triplet})
endif()
cmake_path(APPEND vendari_target_sysroot usr lib ${vendari_target_multiarch}
           OUTPUT_VARIABLE vendari_target_libdir)
set(CMAKE_LIBRARY_ARCHITECTURE ${vendari_target_multiarch})

# Search the target's multiarch directories for libraries and package files, the host for
# programs; the host's own multiarch directories would offer its libraries instead.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                OUTPUT_VARIABLE vendari_host_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(vendari_host_multiarch AND NOT vendari_host_multiarch STREQUAL vendari_target_multiarch)
  set(CMAKE_IGNORE_PATH /usr/lib/${vendari_host_multiarch} /usr/lib/${vendari_host_multiarch}/cmake)
endif()
# pkg-config, where a find module asks it, must describe the target's packages, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${vendari_target_libdir}/pkgconfig:/usr/share/pkgconfig")
