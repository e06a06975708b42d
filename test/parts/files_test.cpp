/*
 * Checks how files are replaced, read and cleaned up, on real files in a temporary directory. The
 * replacement tests look at content, permissions and directory listing together, because a correct
 * replace_file() changes the target and leaves no other name behind. One test kills a child
 * process in mid-write to get a genuine leftover and then passes it to remove_stale_temporaries().
 * The remaining tests pin which names that clean-up may touch, how symbolic links are followed,
 * and the error texts of read_file().
 */
#include "parts/files.hpp"

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testkit/file_mode.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace vendari::parts::files {
namespace {

using testkit::permissions_of;

// Includes hidden names, so a forgotten ".saving-" file shows up. The order is that of the
// directory and not defined, so longer listings are compared unordered.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  return names;
}

TEST(ReplaceFileTest, PermissionsAreFixedKeptOrOwnerOnly) {
  testkit::TempDir dir;
  const auto kept = dir.write("kept.yml", "old");
  // Set explicitly, because the mode of a newly written file depends on the umask of the test run.
  ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
  const auto fixed = dir.write("fixed.json", "old");
  ASSERT_EQ(::chmod(fixed.c_str(), 0600), 0);

  // Without a mode in the options an existing file keeps its own, here 0644.
  ASSERT_TRUE(replace_file(kept, "new kept", {}).has_value());
  // A given mode wins over the file's own: 0600 becomes 0640.
  ASSERT_TRUE(
      replace_file(fixed, "new fixed", {.mode = 0640, .sync_directory = false}).has_value());
  // With neither a given mode nor an old file, the result is readable by the owner only.
  ASSERT_TRUE(replace_file(dir.path() / "fresh.yml", "fresh", {}).has_value());

  EXPECT_EQ(testkit::read_file(kept), "new kept");
  EXPECT_EQ(permissions_of(kept), 0644u);
  EXPECT_EQ(testkit::read_file(fixed), "new fixed");
  EXPECT_EQ(permissions_of(fixed), 0640u);
  EXPECT_EQ(permissions_of(dir.path() / "fresh.yml"), 0600u);
  EXPECT_THAT(names_in(dir.path()),
              testing::UnorderedElementsAre("kept.yml", "fixed.json", "fresh.yml"));
}

TEST(ReplaceFileTest, AFailureLeavesTheOldFileAndNoTemporary) {
  testkit::TempDir dir;
  const auto target = dir.write("config.yml", "old");
  // A directory in the way: the rename cannot replace it.
  const auto blocked = dir.path() / "blocked";
  // The subdirectory keeps the blocking directory from being empty. The temporary can be written
  // beside it, so the failure comes at the last step, the rename.
  std::filesystem::create_directories(blocked / "inside");
  const auto renamed = replace_file(blocked, "text", {});
  ASSERT_FALSE(renamed.has_value());
  EXPECT_THAT(renamed.error(), testing::HasSubstr("cannot rename"));

  // Here the very first step fails, as there is no directory to put the temporary in.
  const auto missing_dir = replace_file(dir.path() / "no-such-dir" / "file", "text", {});
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_THAT(missing_dir.error(), testing::HasSubstr("cannot create"));

  EXPECT_EQ(testkit::read_file(target), "old");
  EXPECT_THAT(names_in(dir.path()), testing::UnorderedElementsAre("config.yml", "blocked"));
}

// A crash in the middle of writing the temporary: the child is killed by the file-size limit
// while it writes (SIGXFSZ), as a power cut or a kill would leave it.
TEST(ReplaceFileTest, ATemporaryACrashLeavesIsOwnerOnlyAndStartUpRemovesIt) {
  testkit::TempDir dir;
  const auto target = dir.write("default.yml", "agent_id: a\nagent_secret: old\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through the signal or _exit; returning would run the rest of the test a
  // second time in another process.
  if (child == 0) {
    // Keeps the kill from leaving a core file.
    const rlimit no_core{0, 0};
    // The new text is 18 + 100000 bytes, far above the 4096 allowed, so the signal arrives after
    // some bytes are written and before any rename.
    const rlimit small_files{4096, 4096};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small_files);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)replace_file(target, "agent_secret: new\n" + std::string(100000, '#'), {});
    ::_exit(0);  // not reached when the limit ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Confirms that the limit ended the child; a normal exit would mean that no crash was tested.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;

  EXPECT_EQ(testkit::read_file(target), "agent_id: a\nagent_secret: old\n");
  std::vector<std::string> left;
  for (const auto& name : names_in(dir.path())) {
    if (name != "default.yml") left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(testkit::read_file(dir.path() / left[0]), testing::StartsWith("agent_secret: new"));
  // The target is 0644, yet the leftover is 0600: it holds a secret, so the target's wider mode
  // must not be applied before the content is complete.
  EXPECT_EQ(permissions_of(dir.path() / left[0]), 0600u);

  // Starts capturing here, so the one expected line can only come from the clean-up.
  testkit::LogCapture log;
  EXPECT_THAT(remove_stale_temporaries(dir.path()), testing::ElementsAre(left[0]));
  EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("default.yml"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], testing::HasSubstr("WARN: Removed " + left[0] + " from "));
}

TEST(RemoveStaleTemporariesTest, RemovesOnlyRegularFilesOfOurOwnNaming) {
  testkit::TempDir dir;
  const auto state = dir.path() / "state";
  // Only the first two names qualify: ".saving-" followed by exactly six letters or digits. The
  // others have three, seven or no characters after it, an underscore among them, something in
  // front, or no leading dot.
  for (const char* name :
       {".saving-Ab12Z9", ".saving-000000", "default.yml", ".saving-abc", ".saving-Ab12Z9x",
        ".saving-Ab_2Z9", "x.saving-Ab12Z9", ".saving-", "saving-Ab12Z9"}) {
    dir.write(std::filesystem::path("state") / name, "text");
  }
  const auto outside = dir.write("outside/.saving-Out123", "not in the directory");
  // Both links have a matching name but are not regular files. One leads to a real file outside,
  // which must survive; the other leads nowhere.
  std::filesystem::create_symlink(outside, state / ".saving-Lnk123");
  std::filesystem::create_symlink(dir.path() / "gone", state / ".saving-Dng123");
  std::filesystem::create_directory(state / ".saving-Dir123");
  dir.write("state/.saving-Dir123/inside", "kept");

  EXPECT_THAT(remove_stale_temporaries(state),
              testing::UnorderedElementsAre(".saving-Ab12Z9", ".saving-000000"));
  EXPECT_THAT(names_in(state), testing::UnorderedElementsAre(
                                   "default.yml", ".saving-abc", ".saving-Ab12Z9x",
                                   ".saving-Ab_2Z9", "x.saving-Ab12Z9", ".saving-", "saving-Ab12Z9",
                                   ".saving-Lnk123", ".saving-Dng123", ".saving-Dir123"));
  EXPECT_EQ(testkit::read_file(outside), "not in the directory");
  // A directory that does not exist counts as having nothing to remove.
  EXPECT_TRUE(remove_stale_temporaries(dir.path() / "missing").empty());
}

TEST(ReplaceFileTest, ALinkStaysALinkAndItsFinalTargetIsReplacedInItsOwnDirectory) {
  testkit::TempDir dir;
  const auto real = dir.write("shared/identity.yml", "old");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  std::filesystem::create_directories(dir.path() / "config");
  std::filesystem::create_directories(dir.path() / "links");
  // A chain of two links, the first relative to its own directory.
  std::filesystem::create_symlink(real, dir.path() / "links" / "current.yml");
  // The relative target is resolved from config, where the link lies, not from the working
  // directory of the process.
  std::filesystem::create_symlink("../links/current.yml", dir.path() / "config" / "default.yml");
  const auto link = dir.path() / "config" / "default.yml";

  ASSERT_TRUE(replace_file(link, "new", {}).has_value());

  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The link's text is unchanged, so it was not rewritten as an absolute path.
  EXPECT_EQ(std::filesystem::read_symlink(link), "../links/current.yml");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "links" / "current.yml"));
  EXPECT_EQ(testkit::read_file(real), "new");
  // The kept permissions are those of the final target, not of a link.
  EXPECT_EQ(permissions_of(real), 0640u);
  EXPECT_THAT(names_in(dir.path() / "config"), testing::ElementsAre("default.yml"));
  EXPECT_THAT(names_in(dir.path() / "shared"), testing::ElementsAre("identity.yml"));
}

TEST(ReplaceFileTest, ALinkThatLeadsNowhereIsAnErrorAndCreatesNothing) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.path() / "config");
  const auto link = dir.path() / "config" / "default.yml";
  std::filesystem::create_symlink(dir.path() / "elsewhere" / "gone.yml", link);
  // The directory exists, so creating gone.yml would be possible; its absence at the end shows
  // that replace_file() refused to.
  std::filesystem::create_directories(dir.path() / "elsewhere");

  const auto replaced = replace_file(link, "new", {});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), link.string() + " is a symbolic link to " +
                                  (dir.path() / "elsewhere" / "gone.yml").string() +
                                  ", which does not exist");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_THAT(names_in(dir.path() / "config"), testing::ElementsAre("default.yml"));
  EXPECT_TRUE(names_in(dir.path() / "elsewhere").empty());

  // A loop never ends in a file.
  const auto loop = dir.path() / "config" / "loop.yml";
  // The link names itself, so following it fails with an error of its own, different from that of
  // a missing target.
  std::filesystem::create_symlink("loop.yml", loop);
  const auto looped = replace_file(loop, "new", {});
  ASSERT_FALSE(looped.has_value());
  EXPECT_THAT(looped.error(), testing::HasSubstr("cannot follow the symbolic link"));
}

// One failing read: a path below the test's directory and the exact error text.
struct ReadCase {
  std::string name;
  std::string relative;  // below the test's directory
  std::string expected_error;
};
void PrintTo(const ReadCase& row, std::ostream* out) {
  *out << row.name;
}

class ReadFileErrors : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadFileErrors, SayWhichStepFailedAndWhy) {
  testkit::TempDir dir;
  dir.write("present.txt", "text");
  const auto read = read_file(dir.path() / GetParam().relative);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), GetParam().expected_error);
}

// A directory can be opened, so "." fails only at the read, while the other two already fail at
// the open. The system's reason follows the step's name.
INSTANTIATE_TEST_SUITE_P(
    FilesTest, ReadFileErrors,
    testing::Values(ReadCase{"Missing", "absent.txt", "cannot open: No such file or directory"},
                    ReadCase{"ADirectory", ".", "cannot read: Is a directory"},
                    ReadCase{"BelowAFile", "present.txt/x", "cannot open: Not a directory"}),
    [](const testing::TestParamInfo<ReadCase>& row) { return row.param.name; });

TEST(ReadFileTest, ReadsWholeFilesLargerThanOneBuffer) {
  testkit::TempDir dir;
  std::string content;
  // Adds up to 23890 bytes of differing lines, so a lost, repeated or swapped block would change
  // the text.
  for (int i = 0; i < 5000; ++i) content += std::to_string(i) + '\n';
  EXPECT_EQ(read_file(dir.write("big.txt", content)).value(), content);
  // An empty file is a success with empty text, not an error.
  EXPECT_EQ(read_file(dir.write("empty.txt", "")).value(), "");
}

}  // namespace
}  // namespace vendari::parts::files
