# Precompiled library headers, in clang builds (the sanitizer flavour and the fuzz targets).
# Asio, Beast and the other heavy headers are parsed once per group of sources that share their
# compile flags instead of once per source, which takes about a third off compiling a test
# source. Each group has an owner that builds the header (vendari_precompile_headers) and members
# that reuse it (vendari_reuse_precompiled_headers).
# GCC builds (native, tsan, armhf) compile every source on its own: GCC's precompiled header of
# the same set is about 370 MB and slows a small source down, and a source that misses one of
# its includes still fails to build there.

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
  <tl/expected.hpp>)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without its build time inside, a precompiled header built anew from the same headers is the
  # same file, so the compiler cache can serve the sources that use it.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# vendari_precompile_headers(target [header...]): target builds the group's header, of the
# library headers above and any given.
function(vendari_precompile_headers target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${target} PRIVATE ${vendari_precompiled_library_headers} ${ARGN})
  endif()
endfunction()

# vendari_reuse_precompiled_headers(target owner): target's sources, compiled with the owner's
# flags, use the owner's header.
function(vendari_reuse_precompiled_headers target owner)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()
