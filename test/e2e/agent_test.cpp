// The agent's executable at work: built to talk to the local cloud on loopback and to the test
// engine (test/CMakeLists.txt), started as its own process, and driven through the cloud the way
// the real one drives it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cloud/local_cloud.hpp"
#include "cloud/server_support.hpp"
#include "parts/runtime/child_process.hpp"
#include "testkit/fake_api_server.hpp"
#include "testkit/run_until.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_engine.hpp"
#include "testkit/web_client.hpp"
#include "testkit/zip_builder.hpp"

namespace vendari {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testkit::HttpVersion;
using testkit::wait_until;

constexpr auto kAgentId = "e2e-agent-0001";
// Long enough for an image pull and a container start on a busy machine; a passing test waits
// only as long as the agent needs.
constexpr auto kPatience = std::chrono::seconds(90);

// A WireGuard refresh that starts between 05:00 and 05:03 local time does nothing: the agent
// gets a time zone in which it is not that time now.
std::string time_zone_outside_the_quiet_window() {
  const auto now = std::chrono::system_clock::now();
  const auto minute_of_day = std::chrono::duration_cast<std::chrono::minutes>(
                                 now - std::chrono::floor<std::chrono::days>(now))
                                 .count();
  return minute_of_day >= 4 * 60 + 45 && minute_of_day < 5 * 60 + 15 ? "TZ=<+06>-6" : "TZ=UTC";
}

// The agent's executable, as a child process in a working directory of its own: the example
// configuration, the local cloud's CA to trust, and stand-ins for the WireGuard tools first on
// PATH, which only record how they were called.
class AgentProcess {
 public:
  explicit AgentProcess(const testkit::TempDir& work) : work_(work) {}
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess() { kill(); }

  void start() {
    ASSERT_EQ(pid_, -1) << "the agent runs already";
    const std::string log = (work_.path() / "agent.log").string();
    std::vector<std::string> environment{
        "SSL_CERT_FILE=" + (work_.path() / "ca.pem").string(),
        "PATH=" + (work_.path() / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
        "LOG_FILTER_LEVEL=debug", time_zone_outside_the_quiet_window()};
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string binary = VENDARI_E2E_AGENT;
    std::string command = "start";
    char* argv[] = {binary.data(), command.data(), nullptr};
    const std::string directory = work_.path().string();
    // Everything the child needs is made before the fork: it only calls what is safe there.
    pid_ = ::fork();
    ASSERT_NE(pid_, -1);
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out < 0 || ::dup2(out, 2) < 0 || ::chdir(directory.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }

  // As a crash or a power cut would: no chance to clean up.
  void kill() {
    if (pid_ == -1) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool running() { return pid_ != -1 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string log() const { return testkit::read_file(work_.path() / "agent.log"); }

 private:
  const testkit::TempDir& work_;
  pid_t pid_ = -1;
};

// What the app screen says of the agent's state, or why it says nothing.
std::string app_state() {
  try {
    const auto reply =
        testkit::web_request(VENDARI_E2E_WEB_PORT, HttpVersion::Http1, "GET", "/state");
    const json state = json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !state.is_object()) return "status " + std::to_string(reply.status);
    return state.value("state", "");
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

class AgentEndToEnd : public testing::Test {
 protected:
  AgentEndToEnd() : cloud_({.api = VENDARI_E2E_API_PORT, .queue = VENDARI_E2E_QUEUE_PORT}) {
    work_.write("config/default.yml", std::string("agent_id: ") + kAgentId +
                                          "\nagent_secret: e2e-secret\ndevice_name: E2E\n");
    work_.write("ca.pem", cloud_.ca_pem());
    for (const char* tool : {"wg-quick", "sysctl"}) {
      const auto path = work_.write(std::string("bin/") + tool,
                                    "#!/bin/sh\necho \"$0 $*\" >>\"$(dirname \"$0\")/calls\"\n");
      std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
    }
    // `sudo -n -l command` (what `vendari check` asks) allows everything.
    const auto sudo =
        work_.write("bin/sudo", "#!/bin/sh\n[ \"$1 $2\" = \"-n -l\" ] && exit 0\nexec \"$@\"\n");
    std::filesystem::permissions(sudo, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    // The agent's state of an earlier run: its bundles and log positions.
    std::filesystem::remove_all(VENDARI_E2E_DIR);
    std::filesystem::create_directories(VENDARI_E2E_DIR "/wireguard");
  }

  ~AgentEndToEnd() override {
    agent_.kill();
    for (const auto& program : programs_) testkit::remove_container(program);
    if (HasFailure()) std::cerr << "--- the agent's log\n" << agent_.log();
  }

  void start_online() {
    agent_.start();
    ASSERT_TRUE(wait_until(
        [&] {
          const auto agent = cloud_.agent(kAgentId);
          return agent && agent->queue_open;
        },
        kPatience))
        << "the agent never opened its command-and-control link";
  }

  // A program whose bundle's run.sh the test image runs; its container is removed at the end.
  json manifest(const std::string& program, const std::string& build, const std::string& script) {
    programs_.push_back(program);
    const auto& engine = testkit::test_engine();
    const std::string url = cloud_.add_bundle(
        program + ".zip", testkit::make_zip({{.name = "run.sh", .content = script}}));
    return {{"deviceName", "E2E line"},
            {"buildId", build},
            {"registry",
             {{"host", engine.registry + "/"},
              {"username", engine.username},
              {"password", engine.password}}},
            {"program",
             {{"id", program},
              {"name", "Counter " + program},
              {"bundleUrl", url},
              {"imageName", engine.app_image}}},
            {"accessibility",
             {{"isVisibleOnDeviceAppScreen", true},
              {"deviceScreenAppUrl", "http://localhost:9999"},
              {"appIcon", nullptr}}}};
  }

  std::string send(const std::string& type, const json& data) {
    const auto sent = cloud_.send({{"type", type}, {"data", data}}, kAgentId);
    EXPECT_TRUE(sent.has_value()) << sent.error();
    return sent.value_or("");
  }

  bool acknowledged(const std::string& message_id) {
    const auto requests = cloud_.requests();
    return std::ranges::any_of(requests, [&](const cloud::SentRequest& request) {
      return request.message_id == message_id && request.acknowledged;
    });
  }

  // Asks for the overview until the report gives the program this state.
  bool reported_state(const std::string& program, const std::string& state) {
    return wait_until(
        [&] {
          const auto agent = cloud_.agent(kAgentId);
          if (agent && agent->program_report.is_object()) {
            for (const auto& row : agent->program_report.value("programs", json::array()))
              if (row.value("id", "") == program && row.value("state", "") == state) return true;
          }
          return false;
        },
        kPatience);
  }

  void deploy(const json& manifest) {
    const std::string build = manifest["buildId"];
    const std::string message = send("deploy:advise", manifest);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto found = cloud_.build(build);
          return found && found->status != "running";
        },
        kPatience))
        << "the build never ended";
    const auto done = cloud_.build(build);
    ASSERT_EQ(done->status, "completed");
    std::vector<std::string> lines;
    for (const auto& line : done->lines) lines.push_back(line.message);
    EXPECT_THAT(lines, Contains("[Agent] Done."));
    EXPECT_TRUE(wait_until([&] { return acknowledged(message); }, kPatience));
  }

  testkit::TempDir work_;
  cloud::LocalCloud cloud_;
  AgentProcess agent_{work_};
  std::vector<std::string> programs_;
};

TEST_F(AgentEndToEnd, GoesOnlineReportsItselfAndShowsItOnItsAppScreen) {
  start_online();
  const auto agent = cloud_.agent(kAgentId);
  EXPECT_EQ(agent->version, "1.0.17");
  EXPECT_EQ(agent->operating_system, "linux");
  // Going online refreshes the WireGuard link: the routing table goes to the cloud, the
  // interface is brought up with the cloud's file and the cloud hears that it is done.
  EXPECT_TRUE(wait_until([&] { return cloud_.agent(kAgentId)->relay_notices > 0; }, kPatience));
  EXPECT_TRUE(cloud_.agent(kAgentId)->local_state.is_object());
  EXPECT_THAT(testkit::read_file(work_.path() / "bin/calls"), HasSubstr("wg-quick up zorvane0"));
  EXPECT_THAT(
      testkit::read_file(std::filesystem::path(VENDARI_E2E_DIR) / "wireguard/zorvane0.conf"),
      HasSubstr("[Interface]"));

  EXPECT_TRUE(wait_until([&] { return app_state() == "online"; }, kPatience)) << app_state();
  const auto page = testkit::web_request(VENDARI_E2E_WEB_PORT, HttpVersion::Http1, "GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_THAT(page.body, HasSubstr("<html"));

  // Refused by the cloud, it turns autonomous; accepted again, it comes back.
  cloud_.set_authentication(cloud::AuthenticationMode::Refuse);
  EXPECT_TRUE(wait_until([&] { return app_state() == "offline"; }, kPatience)) << app_state();
  cloud_.set_authentication(cloud::AuthenticationMode::Accept);
  EXPECT_TRUE(wait_until([&] { return app_state() == "online"; }, kPatience)) << app_state();
  EXPECT_TRUE(agent_.running());
}

TEST_F(AgentEndToEnd, DeploysAProgramThenStopsStartsAndRemovesIt) {
  start_online();
  const std::string program = testkit::unique_container_name("e2e-ctl");
  ASSERT_NO_FATAL_FAILURE(
      deploy(manifest(program, "build-" + program, "echo started; exec sleep 1000\n")));
  EXPECT_EQ(testkit::container_state(program), "running");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(VENDARI_E2E_DIR) / "programs" /
                                      program / "run.sh"));
  // The program's line on the app screen, from its container's labels.
  const auto apps = testkit::web_request(VENDARI_E2E_WEB_PORT, HttpVersion::Http1, "GET", "/apps");
  EXPECT_THAT(apps.body, HasSubstr("Counter " + program));

  send("request:program-overview", json::object());
  EXPECT_TRUE(reported_state(program, "running"));

  const std::string stop = send("request:stop-program", {{"programId", program}});
  EXPECT_TRUE(wait_until([&] { return testkit::container_state(program) == "exited"; }, kPatience));
  EXPECT_TRUE(reported_state(program, "exited"));
  EXPECT_TRUE(wait_until([&] { return acknowledged(stop); }, kPatience));

  send("request:start-program", {{"programId", program}});
  EXPECT_TRUE(
      wait_until([&] { return testkit::container_state(program) == "running"; }, kPatience));
  EXPECT_TRUE(reported_state(program, "running"));

  const std::string remove = send("request:remove-program", {{"programId", program}});
  EXPECT_TRUE(wait_until([&] { return testkit::container_state(program).empty(); }, kPatience));
  // A removal is the one request that is not acknowledged; the next one is.
  const std::string overview = send("request:program-overview", json::object());
  EXPECT_TRUE(wait_until([&] { return acknowledged(overview); }, kPatience));
  EXPECT_FALSE(acknowledged(remove));
  EXPECT_TRUE(agent_.running());
}

// `vendari check` in the agent's working directory, with the agent's environment; a minute at
// most, though it gives up on each step within seconds.
parts::runtime::ChildResult run_check(const testkit::TempDir& work,
                                      std::vector<std::string> arguments) {
  std::vector<std::string> argv{VENDARI_E2E_AGENT, "check"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = parts::runtime::run_child_blocking(
      std::move(argv), std::chrono::minutes(1),
      {.working_directory = work.path(),
       .environment = std::vector<std::string>{
           "SSL_CERT_FILE=" + (work.path() / "ca.pem").string(),
           "PATH=" + (work.path() / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
  if (!result) throw std::runtime_error("vendari check did not run: " + result.error());
  return *result;
}

TEST_F(AgentEndToEnd, CheckPassesBesideTheRunningAgentAndNamesWhatFails) {
  std::filesystem::permissions(
      work_.path() / "config/default.yml",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  start_online();
  const auto healthy = run_check(work_, {});
  EXPECT_EQ(healthy.exit_status, 0) << healthy.standard_output << healthy.standard_error;
  EXPECT_THAT(healthy.standard_output, HasSubstr("All 14 checks passed."));
  EXPECT_THAT(healthy.standard_output, HasSubstr("is the agent's own"));  // its app screen port

  cloud_.set_authentication(cloud::AuthenticationMode::Refuse);
  const auto refused = run_check(work_, {"--json"});
  EXPECT_EQ(refused.exit_status, 1);
  const auto report = json::parse(refused.standard_output);
  EXPECT_EQ(report.at("passed"), false);
  std::vector<std::string> failed;
  for (const auto& check : report.at("checks"))
    if (!check.at("passed").get<bool>()) failed.push_back(check.at("check"));
  EXPECT_THAT(failed, testing::ElementsAre("cloud authentication"));
  for (const auto* output : {&healthy.standard_output, &refused.standard_output})
    EXPECT_THAT(*output, testing::Not(HasSubstr("e2e-secret")));
  EXPECT_TRUE(agent_.running());
}

// Numbers of the "line N" messages that reached the program's channel.
std::set<int> numbered_lines(const std::vector<cloud::LogLine>& lines) {
  std::set<int> numbers;
  for (const auto& line : lines) {
    int number = 0;
    if (std::sscanf(line.body.c_str(), "line %d", &number) == 1) numbers.insert(number);
  }
  return numbers;
}

TEST_F(AgentEndToEnd, StreamsProgramLogsWithoutLosingLinesAcrossAnAgentRestart) {
  start_online();
  const std::string program = testkit::unique_container_name("e2e-logs");
  ASSERT_NO_FATAL_FAILURE(
      deploy(manifest(program, "build-" + program,
                      "i=0\nwhile true; do i=$((i+1)); echo \"line $i\"; sleep 0.1; done\n")));

  ASSERT_TRUE(wait_until([&] { return numbered_lines(cloud_.program_logs(program)).size() >= 20; },
                         kPatience))
      << "no log lines arrived";
  // The deployment's own line went to the channel too.
  EXPECT_TRUE(std::ranges::any_of(cloud_.program_logs(program), [&](const cloud::LogLine& line) {
    return line.body.find("Deployment ID build-" + program) != std::string::npos;
  }));

  // Killed while the program goes on writing; what it wrote meanwhile must still arrive.
  agent_.kill();
  const int before_restart = *numbered_lines(cloud_.program_logs(program)).rbegin();
  std::this_thread::sleep_for(2s);
  start_online();
  ASSERT_TRUE(wait_until(
      [&] { return *numbered_lines(cloud_.program_logs(program)).rbegin() > before_restart + 40; },
      kPatience))
      << "streaming did not resume after the restart";

  const auto numbers = numbered_lines(cloud_.program_logs(program));
  std::vector<int> missing;
  for (int n = *numbers.begin(); n <= *numbers.rbegin(); ++n)
    if (!numbers.contains(n)) missing.push_back(n);
  EXPECT_THAT(missing, testing::IsEmpty()) << "lines lost between 1 and " << *numbers.rbegin();
  EXPECT_EQ(*numbers.begin(), 1);
}

// Takes TCP connections and reads what comes, but never sends a byte: a cloud whose TLS
// handshake never completes.
class SilentPeer {
 public:
  explicit SilentPeer(std::uint16_t port)
      : listener_(port, [this](net::ip::tcp::socket socket) { return hold(std::move(socket)); }) {}

  // Connections on which the client has spoken first (a TLS client's hello).
  int greeted() const { return greeted_; }

 private:
  net::awaitable<void> hold(net::ip::tcp::socket socket) {
    std::array<char, 4096> chunk{};
    bool counted = false;
    for (;;) {
      auto [error, size] =
          co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
      if (error) co_return;
      if (!counted) ++greeted_;
      counted = true;
    }
  }

  std::atomic<int> greeted_{0};
  cloud::server_support::LoopbackListener listener_;  // last, so that it stops first
};

// A reply that the cloud holds back until the test lets it go, and at the latest when it ends.
class HeldReply {
 public:
  HeldReply() : released_(release_.get_future().share()) {}
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  ~HeldReply() { release(); }

  void release() {
    if (!done_.exchange(true)) release_.set_value();
  }
  // Ready once let go; a copy stays usable after this object is gone.
  std::shared_future<void> released() const { return released_; }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<bool> done_{false};
};

// Start-up against a cloud that takes the agent's connections and then answers nothing: the
// device's own screen must not wait for it.
class AgentStartUp : public testing::Test {
 protected:
  AgentStartUp() {
    work_.write("config/default.yml",
                std::string("agent_id: ") + kAgentId + "\nagent_secret: e2e-secret\n");
    work_.write("ca.pem", testkit::read_file(testkit::TestPki::instance().ca_file));
  }

  ~AgentStartUp() override {
    agent_.kill();
    if (HasFailure()) std::cerr << "--- the agent's log\n" << agent_.log();
  }

  // Command and control has had its channel grants, or given up on them: it has logged how the
  // channel manager's initialisation went, and then the version.
  static bool past_the_grants(const std::string& log) {
    for (const auto* line : {"Channel manager initialized successfully.",
                             "Failed to initialize channel manager", "Agent version"}) {
      if (log.find(line) != std::string::npos) return true;
    }
    return false;
  }

  testkit::TempDir work_;
  AgentProcess agent_{work_};
};

TEST_F(AgentStartUp, TheAppScreenAnswersWhileTheCloudHoldsBackTheChannelGrants) {
  std::atomic<int> grants_asked{0};
  testkit::FakeApiServer cloud(testkit::TestPki::instance().localhost, VENDARI_E2E_API_PORT);
  HeldReply grants;  // let go before the server goes, whose thread it holds
  cloud.otherwise([](const testkit::HttpExchange&) { return testkit::HttpReply{.status = 401}; });
  cloud.on("GET", "/agent/authenticated/web-socket-channels",
           [&grants_asked, released = grants.released()](const testkit::HttpExchange&) {
             ++grants_asked;
             released.wait();  // on the server's one thread: it answers nothing else meanwhile
             return testkit::HttpReply{.body = "[]"};
           });

  agent_.start();
  ASSERT_TRUE(wait_until([&] { return grants_asked > 0; }, kPatience))
      << "the agent never asked for its channel grants";
  ASSERT_TRUE(wait_until([&] { return app_state() == "offline"; }, kPatience)) << app_state();
  EXPECT_FALSE(past_the_grants(agent_.log())) << "the screen answered only after the grants";

  grants.release();
  ASSERT_TRUE(wait_until([&] { return agent_.log().find("Agent version") != std::string::npos; },
                         kPatience));
  // The start-up lines keep their order.
  const std::string log = agent_.log();
  const auto parameter = log.find("INFO: Parameter 'c2c_reconnect_time' set to 4 seconds\n");
  const auto channels = log.find("INFO: Channel manager initialized successfully.\n");
  const auto version = log.find("INFO: Agent version 1.0.17\n");
  ASSERT_NE(parameter, std::string::npos);
  ASSERT_NE(channels, std::string::npos);
  EXPECT_LT(parameter, channels);
  EXPECT_LT(channels, version);
  EXPECT_EQ(app_state(), "offline");
}

TEST_F(AgentStartUp, TheAppScreenAnswersWhileTheCloudNeverCompletesTls) {
  SilentPeer cloud(VENDARI_E2E_API_PORT);
  agent_.start();
  // The first authentication and the ask for the channel grants, each in its TLS handshake.
  ASSERT_TRUE(wait_until([&] { return cloud.greeted() >= 2; }, kPatience));
  ASSERT_TRUE(wait_until([&] { return app_state() == "offline"; }, kPatience)) << app_state();
  EXPECT_FALSE(past_the_grants(agent_.log())) << "the screen answered only after the grants";
  EXPECT_TRUE(agent_.running());
}

}  // namespace
}  // namespace vendari
