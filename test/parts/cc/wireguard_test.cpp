#include "parts/cc/wireguard.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "parts/cc.hpp"
#include "parts/text/encoding.hpp"
#include "testkit/cloud_fixture.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/file_mode.hpp"
#include "testkit/process_state.hpp"
#include "testkit/run_task.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/shared_parts.hpp"

namespace vendari::parts::cc::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kLocalState = "/agent/authenticated/local-state";
constexpr std::string_view kConfig = "/agent/authenticated/cloud-link/config";
constexpr std::string_view kNotice =
    "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
const std::string kPush = "POST " + std::string(kLocalState);
const std::string kFetch = "GET " + std::string(kConfig);
const std::string kNotify = "POST " + std::string(kNotice);

constexpr std::string_view kPrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
// Byte for byte what must land in the file: no final line break, a CR, a byte that is not UTF-8.
const std::string kInterfaceFile =
    "[Interface]\nPrivateKey = " + std::string(kPrivateKey) +
    "\nAddress = 10.8.0.2/32\n\n[Peer]\r\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "# caf\xe9\nEndpoint = 127.0.0.1:51820\nAllowedIPs = 10.8.0.0/24";

std::string config_reply(std::string_view file) {
  return R"({"wireguardConfigFile":")" + text::encoding::encode_base64(file) + R"(","version":3})";
}

const std::vector<std::string> kListRoutes = {"ip --json route list"};
const std::vector<std::string> kCheck = {"ip link show zorvane0"};
const std::vector<std::string> kDown = {"sudo wg-quick down zorvane0", "wg-quick down zorvane0"};
const std::vector<std::string> kUp = {"sudo wg-quick up zorvane0", "wg-quick up zorvane0"};
const std::vector<std::string> kForward = {"sudo sysctl net.ipv4.ip_forward=1",
                                           "sysctl net.ipv4.ip_forward=1"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What the peers do; a test changes what it needs before the refresh starts.
struct Peers {
  testkit::FakePrograms& programs;
  testkit::FakeApiServer& cloud;
  settings::AgentSettings& settings;
};

// The device's side works, the cloud accepts everything and sends `kInterfaceFile`.
void arrange_working_peers(const Peers& peers) {
  peers.programs.add("ip", R"(case "$*" in
  "--json route list") printf '%s' '[{"dst":"default","gateway":"10.0.0.1","dev":"eth0"}]' ;;
  "link show zorvane0") printf '7: zorvane0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420\n' ;;
  *) exit 1 ;;
esac)");
  peers.programs.add("sudo", R"(exec "$@")");
  peers.programs.add("wg-quick", "printf '[#] ip link %s dev %s\\n' \"$1\" \"$2\" >&2");
  peers.programs.add("sysctl", "printf 'net.ipv4.ip_forward = 1\\n'");
  peers.cloud.reply("POST", std::string(kLocalState), {.body = "{}"});
  peers.cloud.reply("GET", std::string(kConfig), {.body = config_reply(kInterfaceFile)});
  peers.cloud.reply("POST", std::string(kNotice), {.body = "{}"});
}

class WireguardTest : public testkit::CloudFixture {
 protected:
  WireguardTest() {
    arrange_working_peers(peers());
    std::filesystem::create_directories(parts_.settings.paths.wireguard_dir);
  }
  // The refreshes use this fixture's members: they end first.
  ~WireguardTest() override { end_tasks(); }

  Peers peers() { return {programs_, cloud_, parts_.settings}; }
  std::filesystem::path interface_file() const {
    return wireguard::interface_file(parts_.settings.paths.wireguard_dir, kInterfaceName);
  }
  WireguardContext context() { return wireguard_context(parts_.shared()); }
  // Whether a refresh waits between bringing the interface down and writing its file, rather
  // than on a tool that runs (whose limit lies further ahead).
  bool pausing() const {
    const auto next = clock_.next_deadline();
    return next && *next - clock_.steady_now() <= parts_.settings.timings.wireguard_restart_pause;
  }
  // Runs `task` to its end on io_, moving the clock on through each pause it takes.
  void run_through_pauses(net::awaitable<void> task) {
    const auto outcome = testkit::spawn_task(io_, std::move(task));
    for (;;) {
      ASSERT_TRUE(testkit::run_until(io_, [&] { return outcome->ended || pausing(); }));
      if (outcome->ended) break;
      clock_.advance_to_next_deadline();
    }
    outcome->take();
  }
  // Runs io_ until every task on it has ended, moving the clock on through each pause.
  void run_until_idle() {
    io_.restart();
    for (;;) {
      ASSERT_TRUE(testkit::run_until(io_, [&] { return io_.stopped() || pausing(); }));
      if (io_.stopped()) break;
      clock_.advance_to_next_deadline();
    }
  }
  void refresh() { run_through_pauses(get_latest_wireguard_config(context())); }
  // The agent's request table, its WireGuard refreshes going through `cloud_link`.
  dispatch::RequestHandlers handlers(const WireguardContext& cloud_link) {
    return request_handlers(parts_.shared(), cloud_link);
  }

  // "GET <target>" or "POST <target>", in order of arrival.
  std::vector<std::string> exchanges() const {
    std::vector<std::string> out;
    for (const auto& request : cloud_.requests())
      out.push_back(request.method + " " + request.target);
    return out;
  }
  // The log's messages as "LEVEL: text".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto line : log_.lines()) {
      line.erase(0, line.find("] ") + 2);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }
  void expect_no_secret_logged() const {
    const auto encoded = text::encoding::encode_base64(kInterfaceFile);
    for (const auto& line : log_.lines()) {
      EXPECT_THAT(line, Not(HasSubstr(kPrivateKey.substr(0, 12))));
      EXPECT_THAT(line, Not(HasSubstr(encoded.substr(0, 12))));
      EXPECT_THAT(line, Not(HasSubstr("s3cr3t")));
    }
  }

  testkit::FakePrograms programs_;
  // Noon, as the manual clock starts at 12:00 UTC.
  testkit::ScopedEnv time_zone_{"TZ", "UTC0", ::tzset};
  // Its settings, settings_ with a WireGuard directory, are what the agent's refreshes see: a
  // test that changes parts_.settings changes theirs.
  testkit::SharedParts parts_{[this] {
                                auto settings = settings_;
                                settings.paths.wireguard_dir = dir_.path() / "wireguard";
                                return settings;
                              }(),
                              clock_, pool_.get_executor(), pool_.get_executor()};
};

TEST_F(WireguardTest, ARequestStartsAFullRefreshAndReturnsWithoutWaitingForIt) {
  // The old file was readable by everybody; the new one, with the key, must not be.
  dir_.write(interface_file().lexically_relative(dir_.path()), "[Interface]\nPrivateKey = old\n");
  std::filesystem::permissions(interface_file(), std::filesystem::perms(0644));
  const auto handlers = this->handlers(context());

  const auto handled = testkit::spawn_task(
      io_,
      dispatch::parse_and_switch_message(R"({"type":"wireguard:let-latest-config"})", handlers));
  // The handler is done while the refresh waits between bringing the interface down and
  // writing the file.
  ASSERT_TRUE(testkit::run_until(io_, [&] { return handled->ended && pausing(); }));
  handled->take();
  EXPECT_EQ(programs_.calls(), joined({kListRoutes, kCheck, kDown}));
  EXPECT_EQ(testkit::read_file(interface_file()), "[Interface]\nPrivateKey = old\n");
  clock_.advance(4999ms);
  EXPECT_EQ(clock_.sleepers(), 1u);

  clock_.advance(1ms);
  const std::string last =
      "INFO: Informed cloud that the latest relay configuration requests have been met.";
  ASSERT_TRUE(testkit::run_until(io_, [&] {
    const auto logged = messages();
    return !logged.empty() && logged.back() == last;
  }));

  EXPECT_EQ(programs_.calls(), joined({kListRoutes, kCheck, kDown, kUp, kForward}));
  EXPECT_THAT(exchanges(), ElementsAre(kPush, kFetch, kNotify));
  const auto requests = cloud_.requests();
  EXPECT_EQ(requests[0].body,
            R"({"localRouteTable":[{"destination":"default","gateway":"10.0.0.1",)"
            R"("device":"eth0"}]})");
  EXPECT_EQ(requests[2].body, "");
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers.at("agent-id"), "agent-7");
    EXPECT_EQ(request.headers.at("agent-secret"), "s3cr3t");
    EXPECT_EQ(request.headers.at("accept"), "application/json");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
  }
  EXPECT_EQ(testkit::read_file(interface_file()), kInterfaceFile);
  EXPECT_EQ(testkit::permissions_of(interface_file()), 0600u);
  EXPECT_THAT(messages(),
              ElementsAre("INFO: Responding to request to get latest Wireguard config.",
                          "INFO: Initiating request to get latest Wireguard config.",
                          "INFO: Informed cloud of local system state.",
                          "INFO: Bringing down interface zorvane0",
                          "INFO: Wireguard interface configuration file updated successfully",
                          "INFO: Bringing up interface zorvane0",
                          "INFO: Ensuring packet forwarding is enabled",
                          "INFO: Kernel packet forwarding enabled",
                          "INFO: Wireguard interface restarted successfully", last));
  expect_no_secret_logged();
}

// One refresh against peers that fail in one way each: what ran, what the cloud was told, what
// the log says about it, and what the interface file holds afterwards.
struct FailureCase {
  std::string name;
  std::function<void(const Peers&)> arrange;
  std::vector<std::string> calls;
  std::vector<std::string> exchanges;
  std::vector<std::string> lines;   // parts of log messages that come in this order
  std::optional<std::string> file;  // the file's content; none: the old file stays
};
void PrintTo(const FailureCase& row, std::ostream* out) {
  *out << row.name;
}
class RefreshFailure : public WireguardTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RefreshFailure, IsLoggedAndTheRefreshGoesOnAsFarAsItCan) {
  const std::string old_file = "[Interface]\nPrivateKey = old\n";
  dir_.write(interface_file().lexically_relative(dir_.path()), old_file);
  GetParam().arrange(peers());
  refresh();

  EXPECT_EQ(programs_.calls(), GetParam().calls);
  EXPECT_EQ(exchanges(), GetParam().exchanges);
  const auto logged = messages();
  auto next = logged.begin();
  for (const auto& expected : GetParam().lines) {
    next = std::find_if(next, logged.end(),
                        [&](const std::string& line) { return line.find(expected) != line.npos; });
    ASSERT_NE(next, logged.end()) << "missing, or out of order: " << expected << "\n"
                                  << testing::PrintToString(logged);
    ++next;
  }
  if (std::filesystem::exists(interface_file())) {
    EXPECT_EQ(testkit::read_file(interface_file()), GetParam().file.value_or(old_file));
  } else {
    EXPECT_FALSE(GetParam().file) << "no interface file";
  }
  expect_no_secret_logged();
}

const std::vector<std::string> kEveryTool = joined({kListRoutes, kCheck, kDown, kUp, kForward});
constexpr std::string_view kRestarted = "INFO: Wireguard interface restarted successfully";
constexpr std::string_view kNotRestarted = "ERROR: Could not restart the local Wireguard interface";
constexpr std::string_view kFileFailed =
    "ERROR: Could not update local Wireguard interface configuration file";

FailureCase config_reply_case(std::string name, testkit::HttpReply reply, std::string line) {
  return {
      .name = std::move(name),
      .arrange =
          [reply](const Peers& peers) { peers.cloud.reply("GET", std::string(kConfig), reply); },
      .calls = kListRoutes,
      .exchanges = {kPush, kFetch},
      .lines = {"ERROR: ZRV-E10015 - Could not make successful API request to get latest "
                "Wireguard config.. " +
                line},
      .file = std::nullopt};
}

INSTANTIATE_TEST_SUITE_P(
    WireguardTest, RefreshFailure,
    testing::Values(
        FailureCase{
            .name = "LocalStateRefused",
            .arrange =
                [](const Peers& peers) {
                  peers.cloud.reply("POST", std::string(kLocalState), {.status = 503});
                },
            .calls = kEveryTool,
            .exchanges = {kPush, kFetch, kNotify},
            .lines = {"ERROR: ZRV-E10011 - Cannot notify the server of the local system state. "
                      "Status code of 503.",
                      std::string(kRestarted)},
            .file = kInterfaceFile},
        FailureCase{
            .name = "CloudUnreachable",
            .arrange =
                [](const Peers& peers) {
                  peers.settings.endpoints.api_base_url = "https://127.0.0.1:9";
                },
            .calls = kListRoutes,
            .exchanges = {},
            .lines = {"ERROR: ZRV-E10011 - Cannot notify the server of the local system state.. "
                      "Error: ",
                      "ERROR: ZRV-E10015 - Could not make successful API request to get latest "
                      "Wireguard config.. Error: "},
            .file = std::nullopt},
        FailureCase{
            .name = "RoutingTableUnreadable",
            .arrange =
                [](const Peers& peers) {
                  peers.programs.add("ip", R"(case "$*" in
  "--json route list") printf '[{"dst":"default","dev":"eth0"},{"type":"blackhole","dst":"10.1.0.0/16"}]' ;;
esac)");
                },
            .calls = kEveryTool,
            .exchanges = {kFetch, kNotify},
            .lines = {"ERROR: Cannot read the local routing table, so the local system state is "
                      "not reported: cannot read the output of ip: route 1 has no `dev`",
                      std::string(kRestarted)},
            .file = kInterfaceFile},
        FailureCase{
            .name = "IpMissing",
            .arrange = [](const Peers& peers) { peers.programs.remove("ip"); },
            .calls = joined({kUp, kForward}),
            .exchanges = {kFetch, kNotify},
            .lines = {"ERROR: Cannot read the local routing table, so the local system state is "
                      "not reported: ip: not found",
                      "ERROR: ZRV-E10014 - Could not check if the interface in question existed.. "
                      "Checked for interface zorvane0",
                      "INFO: Could not find interface zorvane0 to bring down.",
                      std::string(kRestarted)},
            .file = kInterfaceFile},
        config_reply_case("ConfigRequestAnswered404", {.status = 404}, "Status code of 404."),
        config_reply_case("ConfigReplyNotJson", {.body = "<html>gateway</html>"},
                          "Cannot decode the reply: syntax error"),
        config_reply_case("ConfigReplyWithoutTheKey", {.body = R"({"config":"W10="})"},
                          "Cannot decode the reply: missing field `wireguardConfigFile`"),
        config_reply_case("ConfigReplyWithTheKeyTwice",
                          {.body = R"({"wireguardConfigFile":"","wireguardConfigFile":"W10="})"},
                          "Cannot decode the reply: duplicate key"),
        FailureCase{.name = "ConfigNotBase64",
                    .arrange =
                        [](const Peers& peers) {
                          // The last "=" pad is missing.
                          auto text = text::encoding::encode_base64(kInterfaceFile);
                          text.pop_back();
                          peers.cloud.reply(
                              "GET", std::string(kConfig),
                              {.body = R"({"wireguardConfigFile":")" + text + R"("})"});
                        },
                    .calls = kEveryTool,
                    .exchanges = {kPush, kFetch},
                    .lines = {"WARN: The interface file from the cloud is not valid base64",
                              std::string(kFileFailed), "INFO: Bringing up interface zorvane0",
                              std::string(kNotRestarted)},
                    .file = std::nullopt},
        FailureCase{.name = "EmptyConfig",
                    .arrange =
                        [](const Peers& peers) {
                          peers.cloud.reply("GET", std::string(kConfig),
                                            {.body = R"({"wireguardConfigFile":""})"});
                        },
                    .calls = kEveryTool,
                    .exchanges = {kPush, kFetch, kNotify},
                    .lines = {std::string(kRestarted)},
                    .file = ""},
        FailureCase{
            .name = "FileCannotBeWritten",
            .arrange = [](const Peers& peers) { peers.settings.paths.wireguard_dir /= "missing"; },
            .calls = kEveryTool,
            .exchanges = {kPush, kFetch},
            .lines = {"WARN: Cannot write the interface file: cannot create a temporary file in ",
                      std::string(kFileFailed), "INFO: Bringing up interface zorvane0",
                      std::string(kNotRestarted)},
            .file = std::nullopt},
        FailureCase{.name = "NoInterfaceToBringDown",
                    .arrange =
                        [](const Peers& peers) {
                          peers.programs.add("ip", R"(case "$*" in
  "--json route list") printf '[]' ;;
  *) printf 'Device "zorvane0" does not exist.\n' >&2; exit 1 ;;
esac)");
                        },
                    .calls = joined({kListRoutes, kCheck, kUp, kForward}),
                    .exchanges = {kPush, kFetch, kNotify},
                    .lines = {"INFO: Could not find interface zorvane0 to bring down.",
                              std::string(kRestarted)},
                    .file = kInterfaceFile},
        FailureCase{.name = "BringDownFails",
                    .arrange =
                        [](const Peers& peers) {
                          peers.programs.add("wg-quick", R"(if [ "$1" = down ]; then
  printf "wg-quick: \`zorvane0' is not a WireGuard interface\n" >&2; exit 1
fi)");
                        },
                    .calls = kEveryTool,
                    .exchanges = {kPush, kFetch, kNotify},
                    .lines = {"ERROR: ZRV-E10012 - Could not bring down the Wireguard interface.. "
                              "wg-quick: `zorvane0' is not a WireGuard interface",
                              std::string(kRestarted)},
                    .file = kInterfaceFile},
        FailureCase{.name = "BringUpFails",
                    .arrange =
                        [](const Peers& peers) {
                          peers.programs.add("wg-quick", R"(if [ "$1" = up ]; then
  printf '[#] ip link add zorvane0 type wireguard\nRTNETLINK answers: Operation not supported\n' >&2
  exit 1
fi)");
                        },
                    .calls = kEveryTool,
                    .exchanges = {kPush, kFetch},
                    // The tool's lines stay in one record.
                    .lines = {"ERROR: ZRV-E10013 - Could not bring up the Wireguard interface.. "
                              "[#] ip link add zorvane0 type wireguard\\nRTNETLINK answers: "
                              "Operation not supported",
                              "INFO: Kernel packet forwarding enabled", std::string(kNotRestarted)},
                    .file = kInterfaceFile},
        FailureCase{.name = "WgQuickMissing",
                    .arrange = [](const Peers& peers) { peers.programs.remove("wg-quick"); },
                    .calls = joined({kListRoutes,
                                     kCheck,
                                     {"sudo wg-quick down zorvane0"},
                                     {"sudo wg-quick up zorvane0"},
                                     kForward}),
                    .exchanges = {kPush, kFetch},
                    .lines = {"ERROR: ZRV-E10012 - Could not bring down the Wireguard interface.. ",
                              "ERROR: ZRV-E10013 - Could not bring up the Wireguard interface.. ",
                              std::string(kNotRestarted)},
                    .file = kInterfaceFile},
        FailureCase{
            .name = "SudoMissing",
            .arrange = [](const Peers& peers) { peers.programs.remove("sudo"); },
            .calls = joined({kListRoutes, kCheck}),
            .exchanges = {kPush, kFetch},
            .lines = {"ERROR: ZRV-E10012 - Could not bring down the Wireguard interface.. sudo: "
                      "not found",
                      "ERROR: ZRV-E10013 - Could not bring up the Wireguard interface.. sudo: "
                      "not found",
                      "ERROR: Could not enable kernel packet forwarding (second layer)",
                      std::string(kNotRestarted)},
            .file = kInterfaceFile},
        FailureCase{.name = "ForwardingFails",
                    .arrange =
                        [](const Peers& peers) {
                          peers.programs.add("sysctl",
                                             "printf 'permission denied\\n' >&2; exit 255");
                        },
                    .calls = kEveryTool,
                    .exchanges = {kPush, kFetch, kNotify},
                    .lines = {"ERROR: Could not enable kernel packet forwarding (second layer)",
                              std::string(kRestarted)},
                    .file = kInterfaceFile},
        FailureCase{.name = "SysctlMissing",
                    .arrange = [](const Peers& peers) { peers.programs.remove("sysctl"); },
                    .calls = joined({kListRoutes, kCheck, kDown, kUp, {kForward[0]}}),
                    .exchanges = {kPush, kFetch, kNotify},
                    .lines = {"ERROR: Could not enable kernel packet forwarding (second layer)",
                              std::string(kRestarted)},
                    .file = kInterfaceFile},
        FailureCase{.name = "CompletionNoticeRefused",
                    .arrange =
                        [](const Peers& peers) {
                          peers.cloud.reply("POST", std::string(kNotice), {.status = 500});
                        },
                    .calls = kEveryTool,
                    .exchanges = {kPush, kFetch, kNotify},
                    .lines = {std::string(kRestarted),
                              "ERROR: ZRV-E10002 - Unhandled/unknown authentication error."},
                    .file = kInterfaceFile}),
    [](const testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}
const std::string kInitiating = "INFO: Initiating request to get latest Wireguard config.";

// Refreshes take turns: requests and switches to online while one runs make one more run.
TEST_F(WireguardTest, RequestsWhileARefreshRunsMakeOneMoreRunAfterIt) {
  const auto cloud_link = context();
  const auto handlers = this->handlers(cloud_link);
  const auto request = [&] {
    testkit::run_task(io_, dispatch::parse_and_switch_message(
                               R"({"type":"wireguard:let-latest-config"})", handlers));
  };

  start_wireguard_refresh(io_.get_executor(), cloud_link);  // a switch to online
  ASSERT_TRUE(testkit::run_until(io_, [&] { return pausing(); }));
  request();
  start_wireguard_refresh(io_.get_executor(), cloud_link);
  request();
  run_until_idle();
  // One after the other, never interleaved.
  EXPECT_EQ(programs_.calls(), joined({kEveryTool, kEveryTool}));
  EXPECT_THAT(exchanges(), ElementsAre(kPush, kFetch, kNotify, kPush, kFetch, kNotify));
  EXPECT_EQ(count_of(messages(), kInitiating), 2u);

  // With none under way, a request starts a run at once.
  request();
  run_until_idle();
  EXPECT_EQ(count_of(messages(), kInitiating), 3u);
  EXPECT_EQ(programs_.calls(), joined({kEveryTool, kEveryTool, kEveryTool}));
}

// A bring-up whose hook leaves a daemon holding the tool's output, after four switches to
// online, with the one thread of the blocking pool that authentication builds its request on.
TEST_F(WireguardTest, AHungBringUpHoldsNoThreadFromAuthenticationAndIsStoppedAtItsLimit) {
  const auto daemons = dir_.path() / "daemons";
  programs_.add("wg-quick", "if [ \"$1\" = up ]; then /bin/sleep 1000 & printf '%s\\n' $! >> '" +
                                daemons.string() + "'; fi; printf '[#] ip link %s\\n' \"$1\" >&2");
  const auto started_daemons = [&] {
    std::vector<pid_t> pids;
    std::ifstream file(daemons);
    for (pid_t pid = 0; file >> pid;) pids.push_back(pid);
    return pids;
  };
  // Whatever the test saw, nothing it started stays behind.
  const std::shared_ptr<void> stop_daemons(nullptr, [&](void*) {
    for (const pid_t pid : started_daemons()) {
      if (testkit::process_running(pid)) ::kill(pid, SIGKILL);
    }
  });
  cloud_.reply("POST", "/agent/authenticate", {.status = 503});
  const auto cloud_link = context();
  for (int flip = 0; flip < 4; ++flip) start_wireguard_refresh(io_.get_executor(), cloud_link);

  for (std::size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(testkit::run_until(io_, [&] { return pausing(); }));
    clock_.advance_to_next_deadline();
    ASSERT_TRUE(testkit::run_until(io_, [&] { return started_daemons().size() == run; }));

    const auto authenticated = testkit::spawn_task(io_, cloud_link.shared.api.authorize());
    ASSERT_TRUE(testkit::run_until(io_, [&] { return authenticated->ended; }));
    EXPECT_EQ(count_of(exchanges(), "POST /agent/authenticate"), run);

    clock_.advance(parts_.settings.timings.wg_quick_limit);
    ASSERT_TRUE(testkit::run_until(
        io_, [&] { return count_of(messages(), std::string(kNotRestarted)) == run; }));
  }
  run_until_idle();

  EXPECT_EQ(count_of(messages(), kInitiating), 2u);
  EXPECT_EQ(count_of(messages(),
                     "ERROR: ZRV-E10013 - Could not bring up the Wireguard interface.. sudo: did "
                     "not end within 60 s, so it was stopped"),
            2u);
  EXPECT_EQ(count_of(messages(), "INFO: Kernel packet forwarding enabled"), 2u);
  EXPECT_EQ(count_of(exchanges(), kNotify), 0u);
  for (const pid_t pid : started_daemons()) {
    EXPECT_TRUE(testkit::wait_until([&] { return !testkit::process_running(pid); }))
        << "daemon " << pid << " still runs";
  }
}

// The cloud's file may carry commands that wg-quick runs as root; each refresh that writes such
// a file names the hooks, and only their names, in one warning, and goes on as ever.
TEST_F(WireguardTest, HooksInTheFileAreNamedInOneWarningPerRefresh) {
  const std::string file = kInterfaceFile +
                           "\n[Interface]\nPostUp = /opt/relay --token t0ps3cret\n"
                           "predown = iptables -D FORWARD -j t0ps3cret\n";
  cloud_.reply("GET", std::string(kConfig), {.body = config_reply(file)});
  refresh();
  refresh();

  const std::string warning =
      "WARN: The interface file from the cloud has hooks that wg-quick runs as root: PostUp, "
      "PreDown";
  EXPECT_EQ(count_of(messages(), warning), 2u);
  EXPECT_EQ(count_of(messages(), std::string(kRestarted)), 2u);
  EXPECT_EQ(testkit::read_file(interface_file()), file);
  for (const auto& line : log_.lines()) EXPECT_THAT(line, Not(HasSubstr("t0ps3cret")));
  expect_no_secret_logged();
}

struct HookCase {
  std::string name;
  std::string file;
  std::vector<std::string_view> hooks;
};
void PrintTo(const HookCase& row, std::ostream* out) {
  *out << row.name;
}
class HookKeys : public testing::TestWithParam<HookCase> {};

TEST_P(HookKeys, AreTheInterfaceSectionsHooksInAFixedOrder) {
  EXPECT_EQ(hook_keys(GetParam().file), GetParam().hooks);
}

INSTANTIATE_TEST_SUITE_P(
    WireguardTest, HookKeys,
    testing::Values(
        HookCase{"None", kInterfaceFile, {}},
        HookCase{"AllFourEachOnce",
                 "[Interface]\nPostDown = d\nPreUp = a\nPostUp = b\nPostUp = b2\nPreDown = c\n",
                 {"PreUp", "PostUp", "PreDown", "PostDown"}},
        HookCase{"AnySpellingAndSpacing", "[interface]\r\n \tPOSTUP=x\r\n", {"PostUp"}},
        HookCase{"InALaterInterfaceSection", "[Peer]\n[Interface]\nPreUp = x", {"PreUp"}},
        HookCase{
            "NotInAPeerSection", "[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nPostUp = x\n", {}},
        HookCase{"NotBeforeAnySection", "PostUp = x\n[Interface]\n", {}},
        HookCase{
            "NotInAComment", "[Interface]\n# PostUp = x\nAddress = 10.8.0.2 # PreUp = y\n", {}},
        HookCase{"NotAsAValue", "[Interface]\nTable = PostUp\nPostUpScript = x\n", {}},
        HookCase{"NotWithoutAnEqualsSign", "[Interface]\nPostUp\n", {}}),
    [](const testing::TestParamInfo<HookCase>& row) { return row.param.name; });

// A refresh that starts from 05:00:00 to 05:02:59 local time does nothing at all. The manual
// clock stands at 12:00:00 UTC; each zone puts that at another local time.
struct QuietCase {
  std::string name;
  std::string time_zone;  // POSIX form: the offset is what to add to local time to get UTC
  bool refreshes;
};
void PrintTo(const QuietCase& row, std::ostream* out) {
  *out << row.name;
}
class QuietWindow : public WireguardTest, public testing::WithParamInterface<QuietCase> {};

TEST_P(QuietWindow, LeavesOnlyTheRequestsOwnLine) {
  const testkit::ScopedEnv zone("TZ", GetParam().time_zone, ::tzset);
  cloud_.reply("GET", std::string(kConfig), {.status = 404});
  const auto handlers = this->handlers(context());
  // Runs the handler and the refresh it starts, which ends at the refused fetch.
  testkit::run_task(
      dispatch::parse_and_switch_message(R"({"type":"wireguard:let-latest-config"})", handlers));

  const std::string responding = "INFO: Responding to request to get latest Wireguard config.";
  if (GetParam().refreshes) {
    EXPECT_THAT(messages(),
                ElementsAre(responding, "INFO: Initiating request to get latest Wireguard config.",
                            "INFO: Informed cloud of local system state.",
                            HasSubstr("Status code of 404.")));
    EXPECT_THAT(exchanges(), ElementsAre(kPush, kFetch));
  } else {
    EXPECT_THAT(messages(), ElementsAre(responding));
    EXPECT_THAT(exchanges(), ElementsAre());
    EXPECT_THAT(programs_.calls(), ElementsAre());
  }
}

INSTANTIATE_TEST_SUITE_P(
    WireguardTest, QuietWindow,
    testing::Values(QuietCase{"At045959", "WGT+7:00:01", true}, QuietCase{"At0500", "WGT+7", false},
                    QuietCase{"At0501", "WGT+6:59", false},
                    QuietCase{"At050259", "WGT+6:57:01", false},
                    QuietCase{"At0503", "WGT+6:57", true},
                    // The hour is read on a 24-hour clock, and in local time, not UTC.
                    QuietCase{"At1701", "WGT-5:01", true},
                    QuietCase{"UtcNoonIsNotFiveInTheMorning", "UTC0", true}),
    [](const testing::TestParamInfo<QuietCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::parts::cc::wireguard
