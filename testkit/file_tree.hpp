#pragma once
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "testkit/temp_dir.hpp"

namespace vendari::testkit {

// Everything below `root` by relative path: a directory as "name/" with an empty value, a file
// with its content, a symbolic link as "-> " and its target.
using Tree = std::map<std::string, std::string>;
inline Tree tree_of(const std::filesystem::path& root) {
  Tree tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = item.path().lexically_relative(root).generic_string();
    if (item.is_symlink()) {
      tree[relative] = "-> " + std::filesystem::read_symlink(item.path()).string();
    } else if (item.is_directory()) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = read_file(item.path());
    }
  }
  return tree;
}

// The names of a directory's entries.
inline std::set<std::string> names_in(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(directory)) {
    names.insert(item.path().filename().string());
  }
  return names;
}

}  // namespace vendari::testkit
