#include "parts/runtime/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace vendari::parts::runtime {
namespace {

struct ChildCase {
  std::string name;
  std::vector<std::string> argv;
  int exit_status;
  std::string out;
  std::string err;
};
void PrintTo(const ChildCase& row, std::ostream* out) {
  *out << row.name;
}

class RunChild : public testing::TestWithParam<ChildCase> {};

TEST_P(RunChild, CollectsOutputsAndStatus) {
  const auto result = run_child(GetParam().argv);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_status, GetParam().exit_status);
  EXPECT_EQ(result->standard_output, GetParam().out);
  EXPECT_EQ(result->standard_error, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunChild,
    testing::Values(
        ChildCase{
            "BothOutputsKeptApart", {"sh", "-c", "echo out; echo err >&2"}, 0, "out\n", "err\n"},
        ChildCase{"FailureStatusIsReported", {"sh", "-c", "exit 3"}, 3, "", ""},
        ChildCase{"ArgumentsAreNotShellWords", {"echo", "$HOME;", "`id`"}, 0, "$HOME; `id`\n", ""},
        ChildCase{"StandardInputIsEmpty", {"cat"}, 0, "", ""},
        ChildCase{"KilledBySignal", {"sh", "-c", "kill -9 $$"}, 128 + 9, "", ""}),
    [](const testing::TestParamInfo<ChildCase>& row) { return row.param.name; });

TEST(RunChildTest, LargeOutputOnBothPipesDoesNotDeadlock) {
  const auto result =
      run_child({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo end"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_output.size(), 1000004u);
  EXPECT_EQ(result->standard_error.size(), 1000000u);
}

TEST(RunChildTest, RunsInTheGivenDirectoryWithTheGivenEnvironment) {
  test_support::TempDir dir;
  const auto result =
      run_child({"sh", "-c", "pwd; echo \"$GREETING\""},
                {.working_directory = dir.path(),
                 .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "GREETING=hi"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_output, std::filesystem::canonical(dir.path()).string() + "\nhi\n");
}

TEST(RunChildTest, ChildInheritsNoOtherFileDescriptors) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  const auto fd = std::to_string(inheritable);
  const auto result =
      run_child({"sh", "-c", "[ -e /proc/self/fd/" + fd + " ] && echo open || echo closed"});
  ::close(inheritable);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_output, "closed\n");
}

TEST(RunChildTest, ProgramThatCannotStartIsAnError) {
  const auto missing = run_child({"vendari-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("vendari-no-such-program"), std::string::npos);
  EXPECT_FALSE(
      run_child({"sh", "-c", "true"}, {.working_directory = "/no/such/directory"}).has_value());
  EXPECT_FALSE(run_child({}).has_value());
}

}  // namespace
}  // namespace vendari::parts::runtime
