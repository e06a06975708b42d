// Runs the built agent as a user would: command line, exit statuses, fatal lines, start-up.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "parts/runtime/child_process.hpp"
#include "testkit/run_until.hpp"
#include "testkit/temp_dir.hpp"

// Tests reach the agent along two paths. run_agent waits for a run that ends on its own and hands
// back its status and captured output, while RunningAgent spawns one that keeps going and lets the
// test poll a file holding its standard error. Both take their command from agent_command and
// their variables from environment, so the proxy setting holds on either path. Each test uses a
// temporary directory as the agent's working directory, and a configuration, where one is wanted,
// is written there before the agent starts.
extern char** environ;

namespace vendari {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testkit::TempDir;

// The emulator comes first when the agent is cross-built.
std::vector<std::string> agent_command(const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  const std::string_view emulator = VENDARI_EMULATOR;
  if (!emulator.empty()) command.emplace_back(emulator);
  command.emplace_back(VENDARI_BINARY);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// The agent's environment, with LOG_FILTER_LEVEL set or removed. The binary under test talks
// to the production cloud, so its requests go to a proxy on a loopback port where nothing
// listens: they fail at once and never leave the machine.
std::vector<std::string> environment(std::optional<std::string> log_level) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name(*entry);
    // Inherited copies are dropped, because a variable listed twice leaves it to the reader which
    // value counts. no_proxy goes too, as it could exempt the cloud's host from the proxy. The =
    // in each prefix limits the match to that exact name: LOG_FILTER_LEVEL_X=1 would be kept.
    if (name.starts_with("LOG_FILTER_LEVEL=") || name.starts_with("https_proxy=") ||
        name.starts_with("HTTPS_PROXY=") || name.starts_with("no_proxy=") ||
        name.starts_with("NO_PROXY=")) {
      continue;
    }
    env.emplace_back(*entry);
  }
  env.emplace_back("https_proxy=http://127.0.0.1:9");
  if (log_level) env.push_back("LOG_FILTER_LEVEL=" + *log_level);
  return env;
}

parts::runtime::ChildResult run_agent(const std::vector<std::string>& arguments,
                                      const std::filesystem::path& directory,
                                      std::optional<std::string> log_level = std::nullopt) {
  auto result = parts::runtime::run_child_blocking(
      agent_command(arguments), std::chrono::minutes(1),
      {.working_directory = directory, .environment = environment(std::move(log_level))});
  if (!result) ADD_FAILURE() << "cannot run the agent: " << result.error();
  // The failure is already recorded above; an empty result lets the caller's checks go on without
  // reading a value that is not there.
  return result.value_or(parts::runtime::ChildResult{});
}

// Splits at line feeds and drops them. A final line feed adds no empty line, but one in the middle
// does: "a\n\nb\n" gives a, an empty line and b. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Goes into both gmock's MatchesRegex and std::regex, so it keeps to syntax the two share, such as
// [0-9] in place of \d. The level and the message follow it in each pattern built on it.
const std::string kLinePrefix =
    R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \[Zorvane Agent\] )";

// The agent started in the background with its standard error going to a file.
class RunningAgent {
 public:
  RunningAgent(const std::vector<std::string>& arguments, const std::filesystem::path& directory)
      : stderr_file_(directory / "stderr.log") {
    const auto command = agent_command(arguments);
    std::vector<char*> argv;
    // The pointers refer to the strings in command, which therefore has to outlive the spawn call.
    // The array type wants char*, hence the cast.
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto env = environment(std::nullopt);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order added, so the directory changes before the log
    // file is opened. The directory must therefore be absolute: with a relative one, child and
    // parent would resolve the log's path from different places.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns the error number directly and leaves the pid unspecified on failure, so
    // -1 is put back below to keep started() and stop() right.
    const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) pid_ = -1;
  }
  // Also runs when a failed ASSERT leaves the test early, so no agent outlives its test. Declared
  // after the TempDir in the tests, the agent is ended before its directory goes.
  ~RunningAgent() { stop(); }

  bool started() const { return pid_ > 0; }
  std::string standard_error() const { return testkit::read_file(stderr_file_); }
  // Reads the whole file again at each poll. A text that ends with a line feed makes sure the line
  // has been written in full before the test goes on.
  bool wait_for_line(const std::string& text) const {
    return testkit::wait_until([&] { return standard_error().find(text) != std::string::npos; });
  }
  // True when the agent was still running.
  bool stop() {
    // Nothing to stop, and a pid of -1 handed to kill would signal every process the user may
    // signal.
    if (pid_ <= 0) return false;
    int status = 0;
    // WNOHANG returns at once: 0 while the child runs, its pid if it has already ended.
    const bool running = ::waitpid(pid_, &status, WNOHANG) == 0;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return running;
  }

 private:
  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
};

TEST(CommandLineTest, VersionPrintsOnlyTheVersionEvenWithoutConfiguration) {
  TempDir dir;  // holds no configuration
  for (const std::string command : {"version", "v"}) {
    const auto result = run_agent({command}, dir.path());
    EXPECT_EQ(result.exit_status, 0) << command;
    EXPECT_EQ(result.standard_output, "1.0.17\n") << command;
    EXPECT_EQ(result.standard_error, "") << command;
  }
}

TEST(CommandLineTest, HelpIsBuiltFromTheCommandDefinition) {
  TempDir dir;
  const auto result = run_agent({"--help"}, dir.path());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_THAT(result.standard_output, HasSubstr("Remote management agent for the Zorvane service"));
  EXPECT_THAT(result.standard_output, HasSubstr("Zorvane Agent"));
  EXPECT_THAT(result.standard_output, HasSubstr("Zorvane Pty. Ltd."));
  // MatchesRegex has to match the whole text, so (.|\n)* on both sides lets the wanted line stand
  // anywhere in it. The space followed by + accepts any column width.
  EXPECT_THAT(result.standard_output, MatchesRegex("(.|\n)*start, s +Starts the agent(.|\n)*"));
  EXPECT_THAT(result.standard_output,
              MatchesRegex("(.|\n)*version, v +Returns the current version(.|\n)*"));
}

TEST(CommandLineTest, UnknownCommandIsRefusedWithoutStarting) {
  TempDir dir;
  // A valid configuration is in place, so a non-zero status cannot be put down to a missing file
  // instead of the unknown command.
  dir.write("config/default.yml", "agent_id: a\nagent_secret: b\n");
  const auto result = run_agent({"launch"}, dir.path());
  EXPECT_NE(result.exit_status, 0);
  EXPECT_THAT(result.standard_error, testing::Not(HasSubstr("Agent version")));
}

struct BadConfigCase {
  std::string name;
  std::optional<std::string> content;  // no file at all when absent
  std::string fatal_line;              // after "Error: "
};
// googletest calls this to show the parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const BadConfigCase& row, std::ostream* out) {
  *out << row.name;
}

class BadConfiguration : public testing::TestWithParam<BadConfigCase> {};

TEST_P(BadConfiguration, EndsWithOneFatalLineAndStatusOne) {
  TempDir dir;
  if (GetParam().content) dir.write("config/default.yml", *GetParam().content);
  const auto result = run_agent({"start"}, dir.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_output, "");
  const auto lines = lines_of(result.standard_error);
  ASSERT_FALSE(lines.empty());
  // Nothing but the agent's own start-up lines comes before the fatal line, and it is the last.
  EXPECT_THAT(lines.back(), MatchesRegex(kLinePrefix + "ERROR: Error: .*$"));
  // The search is case-sensitive: it passes over the level ERROR: and stops at the Error: after
  // it, so the rest of the line must equal the expected text exactly.
  EXPECT_EQ(lines.back().substr(lines.back().find("Error: ")), "Error: " + GetParam().fatal_line);
  EXPECT_TRUE(result.standard_error.ends_with("\n"));
}

const std::string kMalformed = "ZRV-E10007 - The configuration YAML file is malformed or missing.";
const std::string kNoId = "ZRV-E10008 - The configuration YAML file is missing the agent ID key.";
const std::string kNoSecret =
    "ZRV-E10009 - The configuration YAML file is missing the Agent secret key.";

// A file that is absent, unparsable or not a mapping at top level gives ZRV-E10007. Within a
// mapping, a key also counts as missing when its value is a list or a mapping: agent_id: [1, 2]
// ends with ZRV-E10008 just as no agent_id does. Each name becomes part of a test name, so it must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfiguration,
    testing::Values(
        BadConfigCase{"MissingFile", std::nullopt, kMalformed},
        BadConfigCase{"EmptyFile", "", kMalformed},
        BadConfigCase{"OnlyAComment", "# nothing here\n", kMalformed},
        BadConfigCase{"YamlSyntaxError", "agent_id: [a\nagent_secret: b\n", kMalformed},
        BadConfigCase{"TopLevelList", "- agent_id\n- agent_secret\n", kMalformed},
        BadConfigCase{"TopLevelScalar", "agent_id\n", kMalformed},
        BadConfigCase{"AgentIdMissing", "agent_secret: s\n", kNoId},
        BadConfigCase{"AgentIdNull", "agent_id:\nagent_secret: s\n", kNoId},
        BadConfigCase{"AgentIdList", "agent_id: [1, 2]\nagent_secret: s\n", kNoId},
        BadConfigCase{"AgentIdMapping", "agent_id: {a: 1}\nagent_secret: s\n", kNoId},
        BadConfigCase{"AgentSecretMissing", "agent_id: a\n", kNoSecret},
        BadConfigCase{"AgentSecretList", "agent_id: a\nagent_secret:\n  - s\n", kNoSecret},
        BadConfigCase{"AgentSecretMapping", "agent_id: a\nagent_secret: {s: t}\n", kNoSecret}),
    [](const testing::TestParamInfo<BadConfigCase>& row) { return row.param.name; });

TEST(FatalErrorTest, MissingConfigurationGivesExactlyOneLine) {
  TempDir dir;
  for (const auto& level : {std::optional<std::string>(), std::optional<std::string>("error")}) {
    const auto result = run_agent({}, dir.path(), level);
    EXPECT_EQ(result.exit_status, 1);
    const auto lines = lines_of(result.standard_error);
    ASSERT_EQ(lines.size(), 1u) << result.standard_error;
    // The full stop at the end of kMalformed is escaped, since in a pattern a bare one would match
    // any character.
    EXPECT_THAT(lines[0],
                MatchesRegex(kLinePrefix + "ERROR: Error: " +
                             std::regex_replace(kMalformed, std::regex(R"([.])"), R"(\.)") + "$"));
  }
}

// A save cut short by a crash leaves a temporary copy of the configuration, secret included.
TEST(StartUpTest, RemovesTheTemporariesOfAnInterruptedSaveAndNothingElse) {
  TempDir dir;
  dir.write("config/default.yml", "agent_id: 12345\nagent_secret: s3cr3t-value\n");
  // The file to be removed has six characters after .saving-, the one to be kept has seven, so the
  // clean-up may not go by the prefix alone. The secret is cut off to look like a half-written
  // file.
  const auto stale = dir.write("config/.saving-Q7xk2P", "agent_id: 12345\nagent_secret: s3cr3t-");
  const auto other = dir.write("config/.saving-backup1", "kept");
  RunningAgent agent({"start"}, dir.path());
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.wait_for_line("Agent version 1.0.17\n")) << agent.standard_error();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_THAT(lines_of(agent.standard_error()),
              testing::Contains(MatchesRegex(kLinePrefix + "WARN: Removed \\.saving-Q7xk2P from "
                                                           "config, left by a save that was "
                                                           "interrupted$")));
  // Searches for the part common to the whole and the cut-off secret, so neither may show up.
  EXPECT_THAT(agent.standard_error(), testing::Not(HasSubstr("s3cr3t")));
}

class StartCommand : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(StartCommand, LogsTheVersionAfterCommandAndControlAndKeepsRunning) {
  TempDir dir;
  dir.write("config/default.yml", "agent_id: 12345\nagent_secret: s3cr3t-value\n");
  RunningAgent agent(GetParam(), dir.path());
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.wait_for_line("Agent version 1.0.17\n")) << agent.standard_error();
  const auto all = lines_of(agent.standard_error());
  const auto version = std::find_if(all.begin(), all.end(), [](const std::string& line) {
    return std::regex_match(line, std::regex(kLinePrefix + "INFO: Agent version 1\\.0\\.17$"));
  });
  ASSERT_NE(version, all.end());
  // The app screen's server starts before command and control, and may have logged that it
  // cannot listen (the agents of these tests, run side by side, share one port): its lines may
  // come anywhere. Command and control's lines come in their order, the version line last.
  std::vector<std::string> lines;
  std::copy_if(
      all.begin(), std::next(version), std::back_inserter(lines),
      [](const std::string& line) { return line.find("Web server error") == std::string::npos; });
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              MatchesRegex(kLinePrefix + "INFO: Parameter 'c2c_reconnect_time' set to 4 seconds$"));
  // The cloud is out of reach (the proxy refuses), so the channel manager starts without grants.
  EXPECT_THAT(lines, testing::Contains(MatchesRegex(
                         kLinePrefix + "ERROR: Failed to initialize channel manager: "
                                       "NoGrants\\(\"No channel grants found\\.\"\\)$")));
  // stop() is true only if the agent was still alive, which is how keeping running is checked. The
  // file is read once more afterwards, so the secret check covers all that was written.
  EXPECT_TRUE(agent.stop()) << "the agent ended on its own:\n" << agent.standard_error();
  EXPECT_THAT(agent.standard_error(), testing::Not(HasSubstr("s3cr3t-value")));
}

INSTANTIATE_TEST_SUITE_P(Commands, StartCommand,
                         testing::Values(std::vector<std::string>{"start"},
                                         std::vector<std::string>{"s"}, std::vector<std::string>{}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& row) {
                           return row.param.empty() ? std::string("NoCommand") : row.param[0];
                         });

}  // namespace
}  // namespace vendari
