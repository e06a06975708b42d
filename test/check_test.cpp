#include "check.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "check/report.hpp"
#include "cloud/api_server.hpp"
#include "parts/network/proxy.hpp"
#include "parts/runtime/clock.hpp"
#include "testkit/cloud_fixture.hpp"
#include "testkit/fake_connect_proxy.hpp"
#include "testkit/fake_queue_server.hpp"
#include "testkit/run_task.hpp"
#include "testkit/test_engine.hpp"

namespace vendari::check {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

const auto* const trust_test_ca_environment =
    testing::AddGlobalTestEnvironment(new testkit::TrustTestCa);

constexpr std::string_view kToken = "queue-t0ken-never-shown";

// A port on 127.0.0.1 that nothing listens on: taken from the system, then given back.
std::uint16_t closed_port() {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// A device on which every check passes: the identity file (mode 0600), the test engine, the
// fake cloud accepting the agent, its queue, a programs directory, a free app screen port, and
// a directory of tools in which `sudo -n -l` allows exactly the agent's three commands.
class CheckTest : public testkit::CloudFixture {
 public:
  // For the table of faults below, which changes the device before the run.
  using CloudFixture::cloud_;
  using CloudFixture::dir_;
  using CloudFixture::settings_;

  CheckTest() {
    fs::permissions(settings_.paths.config_file, fs::perms::owner_read | fs::perms::owner_write);
    settings_.paths.docker_socket = testkit::test_engine().socket;
    settings_.paths.programs_dir = dir_.path() / "programs";
    settings_.endpoints.mq_base_url = queue_.base_url();
    settings_.web_port = closed_port();
    cloud_.reply("POST", "/agent/authenticate",
                 {.status = 200,
                  .body = nlohmann::json{{"commandAndControlChannel",
                                          {{"channel", "agent-7-cc"}, {"token", kToken}}}}
                              .dump()});
    for (const auto* tool : {"ip", "wg-quick", "sysctl"}) write_tool(tool, "exit 0");
    write_tool("sudo", R"([ "$1" = -n ] && [ "$2" = -l ] || exit 2
shift 2
case "$*" in
  "wg-quick down zorvane0"|"wg-quick up zorvane0"|"sysctl net.ipv4.ip_forward=1") exit 0 ;;
esac
echo "Sorry, user may not run sudo" >&2
exit 1)");
  }

  void write_tool(const std::string& name, const std::string& body) {
    const auto file = dir_.write("tools/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all);
  }

  std::vector<Outcome> run(parts::runtime::Clock& clock) {
    CheckParts parts{.settings = settings_,
                     .transport = transport_,
                     .clock = clock,
                     .blocking = pool_.get_executor(),
                     .search_path = (dir_.path() / "tools").string(),
                     .limits = limits_};
    return testkit::run_task(io_, run_checks(std::move(parts)));
  }
  std::vector<Outcome> run() { return run(system_clock_); }

  testkit::FakeQueueServer queue_;
  parts::runtime::SystemClock system_clock_;
  CheckLimits limits_{.step = std::chrono::seconds(5), .clock_tolerance = std::chrono::seconds(60)};
};

std::set<std::string> failed_checks(const std::vector<Outcome>& outcomes) {
  std::set<std::string> names;
  for (const auto& outcome : outcomes) {
    if (!outcome.passed) names.insert(outcome.check);
  }
  return names;
}

const Outcome& outcome_of(const std::vector<Outcome>& outcomes, std::string_view check) {
  for (const auto& outcome : outcomes) {
    if (outcome.check == check) return outcome;
  }
  throw std::runtime_error("no outcome for " + std::string(check));
}

TEST_F(CheckTest, EveryCheckPassesOnAWorkingDevice) {
  const auto outcomes = run();
  const auto text = report::as_text(outcomes);
  EXPECT_TRUE(all_passed(outcomes)) << text;
  EXPECT_THAT(text, HasSubstr("All 14 checks passed."));
  EXPECT_THAT(outcome_of(outcomes, "engine").detail, HasSubstr("API "));
  EXPECT_THAT(outcome_of(outcomes, "configuration").detail, HasSubstr("agent agent-7"));

  // The authentication was the agent's own, made from the identity file.
  const auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/agent/authenticate");
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body.at("agentId"), "agent-7");
  EXPECT_EQ(body.at("agentSecret"), "s3cr3t");

  // What the check shows, to a person or to tooling, holds neither secret.
  const auto json = report::as_json(outcomes);
  EXPECT_EQ(nlohmann::json::parse(json).at("passed"), true);
  for (const auto* shown : {&text, &json}) {
    EXPECT_THAT(*shown, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(*shown, Not(HasSubstr(kToken)));
  }
}

// Each fault of a device, made once, fails the checks it names and no other.
struct FaultCase {
  std::string name;
  std::function<void(CheckTest&)> make;
  std::set<std::string> failed;
  std::string check;   // the one whose words are looked at
  std::string detail;  // found in its detail
  std::string remedy;  // found in its remedy
};

class CheckFaultTest : public CheckTest, public testing::WithParamInterface<FaultCase> {};

const std::set<std::string> kCloudAfterLookup{"cloud connection", "cloud TLS",
                                              "cloud authentication", "clock"};

const FaultCase kFaults[] = {
    {"NoConfiguration",
     [](CheckTest& t) { fs::remove(t.settings_.paths.config_file); },
     {"configuration", "cloud authentication", "clock"},
     "configuration",
     "No such file or directory",
     "mode 0600"},
    {"ConfigurationWithoutSecret",
     [](CheckTest& t) { t.dir_.write("config/default.yml", "agent_id: agent-7\n"); },
     {"configuration", "cloud authentication", "clock"},
     "configuration",
     "has no agent_secret",
     "identity"},
    {"ConfigurationOthersMayRead",
     [](CheckTest& t) {
       fs::permissions(t.settings_.paths.config_file, fs::perms::others_read,
                       fs::perm_options::add);
     },
     {"configuration"},
     "configuration",
     "mode 0604",
     "chmod 600"},
    {"EngineDown",
     [](CheckTest& t) { t.settings_.paths.docker_socket = t.dir_.path() / "engine.sock"; },
     {"engine"},
     "engine",
     "No such file or directory",
     "start the container engine"},
    {"CloudRefusesTheIdentity",
     [](CheckTest& t) {
       t.cloud_.reply("POST", "/agent/authenticate",
                      {.status = 401, .body = R"({"message":"unknown agent"})"});
     },
     {"cloud authentication"},
     "cloud authentication",
     "refused the agent's identity: unknown agent",
     "agent_secret"},
    {"CloudFailing",
     [](CheckTest& t) {
       t.cloud_.reply("POST", "/agent/authenticate", {.status = 503, .body = "{}"});
     },
     {"cloud authentication"},
     "cloud authentication",
     "status 503",
     "try again later"},
    {"CloudNotListening",
     [](CheckTest& t) {
       t.settings_.endpoints.api_base_url = "https://127.0.0.1:" + std::to_string(closed_port());
     },
     kCloudAfterLookup, "cloud connection", "refused", "TCP port"},
    {"UnknownCloudHost",
     [](CheckTest& t) { t.settings_.endpoints.api_base_url = "https://cloud.invalid"; },
     {"cloud name lookup", "cloud connection", "cloud TLS", "cloud authentication", "clock"},
     "cloud name lookup",
     "cloud.invalid",
     "DNS"},
    {"QueueNotListening",
     [](CheckTest& t) {
       t.settings_.endpoints.mq_base_url =
           "wss://127.0.0.1:" + std::to_string(closed_port()) + "/ws";
     },
     {"queue endpoint"},
     "queue endpoint",
     "refused",
     "TCP port"},
    {"DiskBelowTheReserve",
     [](CheckTest& t) { t.settings_.bundle_limits.disk_reserve_bytes = std::uint64_t{1} << 62; },
     {"disk space"},
     "disk space",
     "below the",
     "free space"},
    {"SudoRefuses",
     [](CheckTest& t) { t.write_tool("sudo", "exit 1"); },
     {"sudo rules"},
     "sudo rules",
     "wg-quick down zorvane0, wg-quick up zorvane0, sysctl net.ipv4.ip_forward=1",
     "/etc/sudoers.d/vendari"},
    {"NoWireGuardTools",
     [](CheckTest& t) { fs::remove(t.dir_.path() / "tools/wg-quick"); },
     {"tool wg-quick"},
     "tool wg-quick",
     "not on the PATH",
     "install wireguard-tools"},
};

TEST_P(CheckFaultTest, FailsTheChecksItNames) {
  GetParam().make(*this);
  const auto outcomes = run();
  const auto text = report::as_text(outcomes);
  EXPECT_EQ(failed_checks(outcomes), GetParam().failed) << text;
  const auto& outcome = outcome_of(outcomes, GetParam().check);
  EXPECT_FALSE(outcome.passed);
  EXPECT_THAT(outcome.detail, HasSubstr(GetParam().detail));
  EXPECT_THAT(outcome.remedy, HasSubstr(GetParam().remedy));
  EXPECT_FALSE(all_passed(outcomes));
  EXPECT_EQ(nlohmann::json::parse(report::as_json(outcomes)).at("passed"), false);
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckFaultTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& row) {
                           return row.param.name;
                         });

TEST_F(CheckTest, ACertificateFromAnUntrustedAuthorityFailsTls) {
  testkit::FakeApiServer impostor(testkit::TestPki::instance().untrusted);
  settings_.endpoints.api_base_url = impostor.base_url();
  const auto outcomes = run();
  EXPECT_EQ(failed_checks(outcomes),
            (std::set<std::string>{"cloud TLS", "cloud authentication", "clock"}));
  const auto& tls = outcome_of(outcomes, "cloud TLS");
  EXPECT_THAT(tls.detail, HasSubstr("unable to get local issuer certificate"));
  EXPECT_THAT(tls.remedy, HasSubstr("not trusted"));
  EXPECT_TRUE(impostor.requests().empty());  // the identity never went there
}

TEST_F(CheckTest, ASkewedClockFailsTheClockCheck) {
  testkit::ManualClock skewed;  // stands in 2024, far from the cloud's time
  const auto outcomes = run(skewed);
  EXPECT_EQ(failed_checks(outcomes), std::set<std::string>{"clock"});
  EXPECT_THAT(outcome_of(outcomes, "clock").detail, HasSubstr("s behind the cloud's"));
}

TEST_F(CheckTest, ACloudThatNeverAnswersIsGivenUpOn) {
  // Takes the connection (the system does, from its backlog) and never says a word.
  net::io_context silent_io;
  net::ip::tcp::acceptor silent(silent_io, {net::ip::address_v4::loopback(), 0});
  settings_.endpoints.api_base_url =
      "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  limits_.step = std::chrono::milliseconds(300);
  const auto outcomes = run();
  // The engine may be slower than that too; the cloud's steps are what this is about.
  EXPECT_TRUE(outcome_of(outcomes, "cloud connection").passed);
  const auto& tls = outcome_of(outcomes, "cloud TLS");
  EXPECT_FALSE(tls.passed);
  EXPECT_THAT(tls.detail, HasSubstr("timeout"));
  EXPECT_FALSE(outcome_of(outcomes, "cloud authentication").passed);
}

TEST_F(CheckTest, TheCloudIsReachedThroughTheProxyAsTheAgentReachesIt) {
  testkit::FakeConnectProxy proxy(std::string("Basic dXNlcjpwcm94eS1wYXNz"));
  parts::network::proxy::ProxySettings proxies;
  proxies.https = parts::network::proxy::parse_proxy_url("http://user:proxy-pass@127.0.0.1:" +
                                                         std::to_string(proxy.port()));
  transport_ = testkit::test_transport(std::move(proxies));
  const auto outcomes = run();
  const auto text = report::as_text(outcomes);
  EXPECT_TRUE(all_passed(outcomes)) << text;
  EXPECT_THAT(outcome_of(outcomes, "cloud name lookup").detail,
              HasSubstr("(the proxy 127.0.0.1:" + std::to_string(proxy.port()) + ")"));
  // The cloud's and the queue's connections both went through the tunnel.
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].request_line,
            "CONNECT 127.0.0.1:" + std::to_string(cloud_.port()) + " HTTP/1.1");
  EXPECT_EQ(requests[1].request_line,
            "CONNECT 127.0.0.1:" + std::to_string(queue_.port()) + " HTTP/1.1");
  EXPECT_THAT(text, Not(HasSubstr("proxy-pass")));

  // A proxy setting that cannot be used is the first thing to fix, not a way around the proxy.
  proxies = {};
  proxies.https = parts::network::proxy::parse_proxy_url("http://127.0.0.1:notaport");
  transport_ = testkit::test_transport(std::move(proxies));
  const auto refused = run();
  EXPECT_THAT(outcome_of(refused, "cloud name lookup").detail, HasSubstr("unusable proxy setting"));
  EXPECT_FALSE(outcome_of(refused, "queue endpoint").passed);
}

TEST_F(CheckTest, ThePortHeldByTheAgentPassesAndByAnotherProgramFails) {
  cloud::ApiServer other(std::nullopt);  // plain HTTP, answers 404 to everything
  settings_.web_port = other.port();
  EXPECT_EQ(failed_checks(run()), std::set<std::string>{"app screen port"});

  other.reply("GET", "/state", {.status = 200, .body = R"({"state":"offline"})"});
  const auto outcomes = run();
  EXPECT_TRUE(all_passed(outcomes)) << report::as_text(outcomes);
  EXPECT_THAT(outcome_of(outcomes, "app screen port").detail, HasSubstr("the agent's own"));
}

TEST(CheckReportTest, OneLinePerCheckWithWhatToDoAboutAFailure) {
  const std::vector<Outcome> outcomes{
      passed("engine", "API 1.41"),
      failed("clock", "90 s ahead", "set the clock"),
  };
  EXPECT_EQ(report::as_text(outcomes),
            "\u2713 engine: API 1.41\n"
            "\u2717 clock: 90 s ahead \u2192 set the clock\n"
            "1 of 2 checks failed.\n");
  const auto json = nlohmann::json::parse(report::as_json(outcomes));
  EXPECT_EQ(json.at("passed"), false);
  ASSERT_EQ(json.at("checks").size(), 2U);
  EXPECT_EQ(json.at("checks")[1], (nlohmann::json{{"check", "clock"},
                                                  {"passed", false},
                                                  {"detail", "90 s ahead"},
                                                  {"remedy", "set the clock"}}));
}

}  // namespace
}  // namespace vendari::check
