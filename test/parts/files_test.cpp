#include "parts/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace vendari::parts::files {
namespace {

mode_t permissions_of(const std::filesystem::path& file) {
  struct stat metadata {};
  EXPECT_EQ(::stat(file.c_str(), &metadata), 0) << file;
  return metadata.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  return names;
}

TEST(ReplaceFileTest, PermissionsAreFixedKeptOrOwnerOnly) {
  test_support::TempDir dir;
  const auto kept = dir.write("kept.yml", "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
  const auto fixed = dir.write("fixed.json", "old");
  ASSERT_EQ(::chmod(fixed.c_str(), 0600), 0);

  ASSERT_TRUE(replace_file(kept, "new kept", {}).has_value());
  ASSERT_TRUE(
      replace_file(fixed, "new fixed", {.mode = 0640, .sync_directory = false}).has_value());
  ASSERT_TRUE(replace_file(dir.path() / "fresh.yml", "fresh", {}).has_value());

  EXPECT_EQ(test_support::read_file(kept), "new kept");
  EXPECT_EQ(permissions_of(kept), 0644u);
  EXPECT_EQ(test_support::read_file(fixed), "new fixed");
  EXPECT_EQ(permissions_of(fixed), 0640u);
  EXPECT_EQ(permissions_of(dir.path() / "fresh.yml"), 0600u);
  EXPECT_THAT(names_in(dir.path()),
              testing::UnorderedElementsAre("kept.yml", "fixed.json", "fresh.yml"));
}

TEST(ReplaceFileTest, AFailureLeavesTheOldFileAndNoTemporary) {
  test_support::TempDir dir;
  const auto target = dir.write("config.yml", "old");
  // A directory in the way: the rename cannot replace it.
  const auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  const auto renamed = replace_file(blocked, "text", {});
  ASSERT_FALSE(renamed.has_value());
  EXPECT_THAT(renamed.error(), testing::HasSubstr("cannot rename"));

  const auto missing_dir = replace_file(dir.path() / "no-such-dir" / "file", "text", {});
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_THAT(missing_dir.error(), testing::HasSubstr("cannot create"));

  EXPECT_EQ(test_support::read_file(target), "old");
  EXPECT_THAT(names_in(dir.path()), testing::UnorderedElementsAre("config.yml", "blocked"));
}

}  // namespace
}  // namespace vendari::parts::files
