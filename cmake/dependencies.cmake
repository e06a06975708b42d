# Every dependency comes from Debian 12 packages (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

# HTTP/2 for the app screen's server; Debian ships no CMake package for it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(nghttp2 REQUIRED IMPORTED_TARGET libnghttp2)

# Code bundles are ZIP archives whose entries may be stored, deflated or compressed with bzip2 or
# zstd. libzip reads the archives and the first three (it brings zlib and bzip2); Debian builds
# it without zstd, whose entries libzstd unpacks, with zlib's checksum. The tests' ZIP builder
# compresses with the same libraries.
pkg_check_modules(libzip REQUIRED IMPORTED_TARGET libzip>=1.7)
pkg_check_modules(zstd REQUIRED IMPORTED_TARGET libzstd)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)

# libyaml-cpp-dev cannot be installed beside its armhf twin, so a cross build finds only the
# library and the (architecture-independent) headers.
find_package(yaml-cpp CONFIG QUIET)
if(NOT TARGET yaml-cpp)
  find_path(VENDARI_YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
  find_library(VENDARI_YAML_CPP_LIBRARY NAMES yaml-cpp libyaml-cpp.so.0.7 REQUIRED)
  add_library(yaml-cpp UNKNOWN IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION "${VENDARI_YAML_CPP_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${VENDARI_YAML_CPP_INCLUDE_DIR}")
endif()

# Asio: coroutines only, no deprecated interfaces, no Boost.System library to link.
add_library(vendari_asio INTERFACE)
target_link_libraries(vendari_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(vendari_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS BOOST_ASIO_DISABLE_BOOST_COROUTINE)
