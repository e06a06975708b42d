# Writes a C++ source that holds every file below ROOT as a byte array, and defines
# vendari::web_server::assets::page_files() over them. Run at build time:
#   cmake -DROOT=<dir> -DOUTPUT=<file.cpp> -P embed_files.cmake
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
foreach(relative IN LISTS files)
  file(READ "${ROOT}/${relative}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # A trailing zero keeps an empty file's array legal; it is not part of the file.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "constexpr unsigned char file_${index}[] = {\n${bytes}0};\n")
  string(APPEND entries
    "      {\"${relative}\", {reinterpret_cast<const char*>(file_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from the page directory; do not edit.
#include \"web_server/assets.hpp\"

namespace vendari::web_server::assets {
namespace {
${arrays}}  // namespace

const Bundle& page_files() {
  static const Bundle bundle({
${entries}  });
  return bundle;
}

}  // namespace vendari::web_server::assets
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
