#include "parts/runtime/child_process.hpp"

#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testkit/manual_clock.hpp"
#include "testkit/process_state.hpp"
#include "testkit/run_task.hpp"
#include "testkit/temp_dir.hpp"

namespace vendari::parts::runtime {
namespace {

using namespace std::chrono_literals;

// Every case here ends by itself at once; the limit only turns a hang into a failure.
tl::expected<ChildResult, std::string> run_blocking_child(std::vector<std::string> argv,
                                                          ChildOptions options = {}) {
  return run_child_blocking(std::move(argv), 20s, std::move(options));
}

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
  const auto result = run_blocking_child(GetParam().argv);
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
  const auto result = run_blocking_child(
      {"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo end"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_output.size(), 1000004u);
  EXPECT_EQ(result->standard_error.size(), 1000000u);
}

TEST(RunChildTest, RunsInTheGivenDirectoryWithTheGivenEnvironment) {
  testkit::TempDir dir;
  const auto result = run_blocking_child(
      {"sh", "-c", "pwd; echo \"$GREETING\""},
      {.working_directory = dir.path(),
       .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "GREETING=hi"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_output, std::filesystem::canonical(dir.path()).string() + "\nhi\n");
}

TEST(RunChildTest, ChildInheritsNoOtherFileDescriptors) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  const auto fd = std::to_string(inheritable);
  const auto result = run_blocking_child(
      {"sh", "-c", "[ -e /proc/self/fd/" + fd + " ] && echo open || echo closed"});
  ::close(inheritable);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_output, "closed\n");
}

TEST(RunChildTest, ProgramThatCannotStartIsAnError) {
  const auto missing = run_blocking_child({"vendari-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("vendari-no-such-program"), std::string::npos);
  EXPECT_FALSE(run_blocking_child({"sh", "-c", "true"}, {.working_directory = "/no/such/directory"})
                   .has_value());
  EXPECT_FALSE(run_blocking_child({}).has_value());
}

// The agent's descriptors that a child must not see, opened without close-on-exec as a library
// might: a file, a socket, a pipe, and one at the highest number the open-files limit allows.
class InheritableDescriptors {
 public:
  InheritableDescriptors() {
    add(::open("/dev/null", O_RDONLY));
    add(::socket(AF_INET, SOCK_STREAM, 0));
    int ends[2] = {-1, -1};
    if (::pipe(ends) == 0) {
      add(ends[0]);
      add(ends[1]);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur <= (1u << 20)) {
      const int highest = static_cast<int>(limit.rlim_cur) - 1;
      if (::dup2(fds_.front(), highest) == highest) fds_.push_back(highest);
    }
  }
  ~InheritableDescriptors() {
    for (const int fd : fds_) ::close(fd);
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  void add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
  }
  std::vector<int> fds_;
};

class ChildDescriptors : public testing::TestWithParam<bool> {};

// The shell checks each number itself (its `[` is built in), so /proc/self is the child.
TEST_P(ChildDescriptors, TheChildSeesNoneOfTheAgentsOtherDescriptors) {
  const InheritableDescriptors agent;
  ASSERT_GE(agent.fds().size(), 5u);
  std::string script;
  for (const int fd : agent.fds()) {
    script += "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo " + std::to_string(fd) + ";";
  }
  script += "echo end";
  const auto result =
      run_blocking_child({"sh", "-c", script}, {.close_descriptors_singly = GetParam()});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->standard_output, "end\n");
}

INSTANTIATE_TEST_SUITE_P(RunChildTest, ChildDescriptors, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) {
                           return row.param ? std::string("OneByOne") : std::string("InOneCall");
                         });

using testkit::process_running;

// Runs under the manual clock, so that a limit passes only when the test moves time; with the
// child's end learnt from a pidfd, or from a waiting thread as on kernels without pidfds.
class ChildLimit : public testing::TestWithParam<bool> {
 protected:
  using Outcome = testkit::TaskOutcome<tl::expected<ChildResult, std::string>>;

  ~ChildLimit() override {
    // Whatever the test saw, nothing it started stays behind.
    if (pid_ && process_running(*pid_)) ::kill(*pid_, SIGKILL);
  }

  std::shared_ptr<Outcome> start(const std::string& script, Clock::Duration limit) {
    return testkit::spawn_task(io_, run_child(clock_, {"sh", "-c", script}, limit,
                                              {.watch_exit_with_thread = GetParam()}));
  }
  // Where a script writes the process id that the test is to watch.
  std::string pid_file() const { return (dir_.path() / "pid").string(); }
  // That process id, once the script has written it.
  pid_t written_pid() {
    std::string text;
    EXPECT_TRUE(testkit::run_until(io_, [&] {
      std::ifstream file(pid_file());
      std::getline(file, text);
      return !text.empty();
    }));
    pid_ = std::stoi(text);
    return *pid_;
  }

  testkit::TempDir dir_;
  testkit::ManualClock clock_;
  net::io_context io_;
  std::optional<pid_t> pid_;
};

TEST_P(ChildLimit, AChildThatEndsInTimeGivesItsStatusAndOutputs) {
  const auto run = start("echo out; echo err >&2; exit 3", 10s);
  ASSERT_TRUE(testkit::run_until(io_, [&] { return run->ended; }));
  const auto result = run->take();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_status, 3);
  EXPECT_EQ(result->standard_output, "out\n");
  EXPECT_EQ(result->standard_error, "err\n");
}

// The shell ends at once, but what it left in the background holds its standard output open,
// as a daemon started by an interface's hook would.
TEST_P(ChildLimit, AnOutputHeldOpenInTheBackgroundEndsTheRunAtTheLimitAndTheGroupIsStopped) {
  const auto run = start("sleep 1000 & echo $! > '" + pid_file() + "'; echo started", 10s);
  const pid_t background = written_pid();

  clock_.advance(10s);
  ASSERT_TRUE(testkit::run_until(io_, [&] { return run->ended; }));
  const auto result = run->take();
  ASSERT_FALSE(result) << result->standard_output;
  EXPECT_EQ(result.error(), "sh: did not end within 10 s, so it was stopped");
  EXPECT_TRUE(testkit::wait_until([&] { return !process_running(background); }));
}

TEST_P(ChildLimit, AChildThatIgnoresSigtermIsKilledAfterTheGrace) {
  const auto run = start("trap '' TERM; echo $$ > '" + pid_file() + "'; exec sleep 1000", 10s);
  const pid_t child = written_pid();

  clock_.advance(10s);
  // It has been sent SIGTERM once the run waits out the grace.
  ASSERT_TRUE(testkit::run_until(io_, [&] { return clock_.sleepers() == 1; }));
  EXPECT_TRUE(process_running(child));
  EXPECT_FALSE(run->ended);

  clock_.advance(ChildOptions{}.stop_grace);
  ASSERT_TRUE(testkit::run_until(io_, [&] { return run->ended; }));
  EXPECT_FALSE(run->take());
  EXPECT_FALSE(process_running(child));
}

INSTANTIATE_TEST_SUITE_P(RunChildTest, ChildLimit, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) {
                           return row.param ? std::string("ThreadWatchesTheEnd")
                                            : std::string("PidfdShowsTheEnd");
                         });

}  // namespace
}  // namespace vendari::parts::runtime
