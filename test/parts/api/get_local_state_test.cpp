/*
 * Replaces the ip program with small shell scripts and checks what get_local_state makes of their
 * output. A good listing becomes one compact JSON text in which dst and dev are renamed, a gateway
 * is present for each route and other keys are dropped. A tool that fails or prints something
 * unusable gives an error text and no table, even if some of its routes were fine.
 */
#include "parts/api/get_local_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/runtime/clock.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/run_task.hpp"

namespace vendari::parts::api::get_local_state {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using namespace std::chrono_literals;

// The table as `ip` gives it, on the system's clock: the fakes end at once.
tl::expected<LocalState, std::string> local_state() {
  runtime::SystemClock clock;
  // run_task returns only once the task has ended, so the clock on the stack outlives its use.
  return testkit::run_task(get_local_state(clock, 20s));
}

// A fake `ip` that prints `output` for the route listing.
std::string ip_printing(const std::string& output) {
  // Single quotes keep the shell from touching the JSON, so the output itself must hold none.
  // Passing it as an argument to %s, not as the format, keeps % and backslashes literal.
  return "printf '%s' '" + output + "'";
}

struct RoutesCase {
  std::string name;
  std::string ip;  // the fake tool's script
  std::string body;
};
void PrintTo(const RoutesCase& row, std::ostream* out) {
  *out << row.name;
}
class LocalStateBody : public testing::TestWithParam<RoutesCase> {};

TEST_P(LocalStateBody, IsTheToolsRoutesInItsOrder) {
  testkit::FakePrograms programs;
  programs.add("ip", GetParam().ip);
  const auto state = local_state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->to_json(), GetParam().body);
  // Also fails if the tool is run twice or with other arguments.
  EXPECT_THAT(programs.calls(), ElementsAre("ip --json route list"));
}

INSTANTIATE_TEST_SUITE_P(
    LocalStateTest, LocalStateBody,
    testing::Values(
        RoutesCase{"DefaultRouteOnly",
                   ip_printing(R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0"}])"),
                   R"({"localRouteTable":[{"destination":"default","gateway":"192.168.1.1",)"
                   R"("device":"eth0"}]})"},
        RoutesCase{"ConnectedRouteHasANullGatewayAndExtraKeysAreDropped",
                   ip_printing(R"([{"dst":"default","gateway":"10.0.0.1","dev":"wlan0",)"
                               R"("protocol":"dhcp","metric":600,"flags":[]},)"
                               R"({"dst":"10.0.0.0/24","dev":"wlan0","protocol":"kernel",)"
                               R"("scope":"link","prefsrc":"10.0.0.7","flags":["linkdown"]}])"),
                   R"({"localRouteTable":[{"destination":"default","gateway":"10.0.0.1",)"
                   R"("device":"wlan0"},{"destination":"10.0.0.0/24","gateway":null,)"
                   R"("device":"wlan0"}]})"},
        RoutesCase{"EmptyTable", ip_printing("[]"), R"({"localRouteTable":[]})"},
        RoutesCase{"StandardErrorIsIgnored",
                   "printf 'Warning: deprecated\\n' >&2; " +
                       ip_printing(R"([{"dst":"10.8.0.0/24","dev":"zorvane0"}])"),
                   R"({"localRouteTable":[{"destination":"10.8.0.0/24","gateway":null,)"
                   R"("device":"zorvane0"}]})"}),
    [](const testing::TestParamInfo<RoutesCase>& row) { return row.param.name; });

struct BadToolCase {
  std::string name;
  std::optional<std::string> ip;  // none: no `ip` at all
  std::string error;              // part of the error text
};
void PrintTo(const BadToolCase& row, std::ostream* out) {
  *out << row.name;
}
class BadTool : public testing::TestWithParam<BadToolCase> {};

TEST_P(BadTool, GivesNoTableAndSaysWhy) {
  testkit::FakePrograms programs;
  // Without a script there must be no ip to find at all, so a real one on the machine may not show
  // through.
  if (GetParam().ip) programs.add("ip", *GetParam().ip);
  const auto state = local_state();
  ASSERT_FALSE(state) << state->to_json();
  EXPECT_THAT(state.error(), HasSubstr(GetParam().error));
}

// Routes are counted from 0: the default route is 0, so the blackhole after it is reported as
// route 1, and that one entry costs the whole table. A status of 2 wins over the valid JSON
// printed before it. An absent gateway is fine, yet a gateway of null is an error. The Latin-1
// case uses its text as the printf format, because \351 has to become a single byte that is not
// valid UTF-8 there.
INSTANTIATE_TEST_SUITE_P(
    LocalStateTest, BadTool,
    testing::Values(
        BadToolCase{"Missing", std::nullopt, "ip: not found"},
        BadToolCase{"ExitsNonZero",
                    "printf 'Error: invalid argument\\n' >&2; " +
                        ip_printing(R"([{"dst":"default","dev":"eth0"}])") + "; exit 2",
                    "ip exited with status 2"},
        BadToolCase{"PrintsText", ip_printing("default via 10.0.0.1 dev eth0"), "syntax error"},
        BadToolCase{"PrintsLatin1", R"(printf '[{"dst":"caf\351","dev":"eth0"}]')", "not UTF-8"},
        BadToolCase{"BlackholeRouteWithoutDev",
                    ip_printing(R"([{"dst":"default","dev":"eth0"},)"
                                R"({"type":"blackhole","dst":"10.1.0.0/16","flags":[]}])"),
                    "route 1 has no `dev`"},
        BadToolCase{"MultipathRoute",
                    ip_printing(R"([{"dst":"default","nexthops":[{"gateway":"10.0.0.1",)"
                                R"("dev":"eth0"},{"gateway":"10.0.1.1","dev":"eth1"}]}])"),
                    "route 0 has no `dev`"},
        BadToolCase{"RouteWithoutDst", ip_printing(R"([{"dev":"eth0"}])"), "no `dst`"},
        BadToolCase{"KeyNamedTwice", ip_printing(R"([{"dst":"default","dev":"a","dev":"b"}])"),
                    "duplicate key"},
        BadToolCase{"GatewayNotAString",
                    ip_printing(R"([{"dst":"default","gateway":null,"dev":"eth0"}])"),
                    "`gateway` is not a string"},
        BadToolCase{"NotAList", ip_printing(R"({"dst":"default","dev":"eth0"})"),
                    "not a JSON array"}),
    [](const testing::TestParamInfo<BadToolCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::parts::api::get_local_state
