# ARMv7 hard-float cross build with Debian's cross compiler and armhf multiarch packages
# (scripts/install-deps.sh --armhf). Tests run under qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# The armhf multiarch packages bring the target's own loader and C library to /lib, so qemu needs
# no separate prefix (and mixing the cross toolchain's C library with them crashes threads).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)

# Search the armhf multiarch directories for libraries and package files, the host for programs.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
# pkg-config, where a find module asks it, must describe the armhf packages, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
