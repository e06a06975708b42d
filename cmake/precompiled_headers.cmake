# Precompiled library headers, in clang builds (native and sanitizers). Asio, Beast and the other
# heavy library headers are parsed once per group of sources that share their compile flags (the
# sources of one directory) instead of once per source: parsing them is about a third of
# compiling a test source. GCC builds (armhf, tsan) compile every source on its own: GCC's
# precompiled header of the same set is about 370 MB and slows a small source down.
#
# The header is built by a rule of our own, not CMake's precompiled headers: those reach clang as
# "-Xclang -include <absolute path>", which ccache cannot make relative to its base directory, so
# a clone elsewhere missed the cache on nearly every source. Here a source gets only
# "-include-pch <file>", whose path ccache does rewrite; and instead of the precompiled header,
# which names the directories it was built in, ccache hashes "<file>.sum", which
# scripts/precompile.sh writes from what the header's content depends on, without those paths.

set(vendari_precompiled_library_headers
  <boost/asio.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/ssl.hpp>
  <boost/beast/core.hpp>
  <boost/beast/http.hpp>
  <boost/beast/ssl.hpp>
  <boost/beast/websocket.hpp>
  <boost/beast/websocket/ssl.hpp>
  <boost/url/parse.hpp>
  <boost/url/url.hpp>
  <fmt/format.h>
  <nlohmann/json.hpp>
  <spdlog/spdlog.h>
  <tl/expected.hpp>
  <yaml-cpp/yaml.h>)

# The libraries whose usage requirements (definitions, include directories) every source of the
# agent compiles with; a precompiled header must be built with the same.
set(vendari_precompiled_header_libraries
  vendari_asio spdlog::spdlog tl::expected yaml-cpp nlohmann_json::nlohmann_json Boost::url
  OpenSSL::SSL)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VENDARI_PRECOMPILED_HEADERS ON)
else()
  set(VENDARI_PRECOMPILED_HEADERS OFF)
endif()
find_program(VENDARI_BASH NAMES bash REQUIRED)

# vendari_precompiled_header(name [HEADERS header...] [LIBRARIES library...] [OPTIONS option...]):
# the precompiled header `name` of the library headers above and the given ones, built with the
# compile flags of the current directory, the usage requirements of the given libraries (besides
# the agent's) and the given options. clang refuses a header built with other language options
# (sanitizers included) than the source's.
function(vendari_precompiled_header name)
  if(NOT VENDARI_PRECOMPILED_HEADERS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;LIBRARIES;OPTIONS")
  set(lines ${vendari_precompiled_library_headers} ${arg_HEADERS})
  list(TRANSFORM lines PREPEND "#include ")
  list(JOIN lines "\n" content)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/precompiled/${name}.hpp)
  file(CONFIGURE OUTPUT ${header} CONTENT "${content}\n" @ONLY)
  set_source_files_properties(${header} PROPERTIES LANGUAGE CXX)

  # The "object" that this library compiles is the precompiled header itself.
  add_library(${name} OBJECT ${header})
  target_compile_options(${name} PRIVATE ${arg_OPTIONS} -x c++-header
                         "SHELL:-Xclang -fno-pch-timestamp")
  target_link_libraries(${name} PRIVATE ${vendari_precompiled_header_libraries} ${arg_LIBRARIES})
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER
    "${VENDARI_BASH};${PROJECT_SOURCE_DIR}/scripts/precompile.sh;${VENDARI_CCACHE_BASE}")
  # The sources that use the header wait for this target: a dependency on the library itself
  # would not order their compiles after its object, the header. They are compiled again when a
  # header in it changes, as their dependency files name those headers.
  add_custom_target(${name}_built DEPENDS $<TARGET_OBJECTS:${name}>)
endfunction()

# vendari_use_precompiled_header(target name): target's sources start from the precompiled
# header `name`, which must have been made with their compile flags: in their directory, or in
# one with the same flags (the fuzz targets use the modules' header).
function(vendari_use_precompiled_header target name)
  if(NOT VENDARI_PRECOMPILED_HEADERS)
    return()
  endif()
  target_compile_options(${target} PRIVATE "SHELL:-include-pch $<TARGET_OBJECTS:${name}>")
  add_dependencies(${target} ${name}_built)
endfunction()
