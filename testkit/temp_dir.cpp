/*
 * Creates a uniquely named directory, writes test files below it and deletes the whole tree on
 * destruction; `read_file` reads any file back whole.
 */
#include "testkit/temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace vendari::testkit {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vendari-test-XXXXXX").string();
  // `mkdtemp` replaces the X's inside `pattern` itself, so the path is taken from it only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code `remove_all` reports a failure without throwing, which a destructor must
  // not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                     std::string_view content) const {
  const auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vendari::testkit
