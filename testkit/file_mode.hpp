#pragma once
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vendari::testkit {

// The permission bits of `path` (set-id and sticky bits included), as the agent sets them with
// chmod. A path that cannot be examined fails the test and reads as 0.
inline mode_t permissions_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace vendari::testkit
