/*
 * Runs the channel grants client against a fake cloud and checks the request it sends, the grants
 * it returns and the lines it logs. A test scripts the cloud's reply for the path, calls fetch,
 * then reads back the requests the cloud saw and the captured log. Every failure has the same
 * outward form, an empty optional and a single debug line, so the log is where the tests tell the
 * causes apart. The reply must be scripted before fetch, which returns only once the call is over.
 */
#include "channel_manager/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/cloud_fixture.hpp"
#include "testkit/run_task.hpp"

namespace vendari::channel_manager::api {
namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr std::string_view kGrants = "/agent/authenticated/web-socket-channels";

// The client reports its failures at debug level, so the level is lowered for each test and put
// back to Info afterwards, since it is set outside the fixture and would carry over to later
// tests.
class ChannelApiClientTest : public testkit::CloudFixture {
 protected:
  ChannelApiClientTest() { parts::logging::set_level(parts::constants::LogLevel::Debug); }
  ~ChannelApiClientTest() override { parts::logging::set_level(parts::constants::LogLevel::Info); }

  // Builds a new client for each call from the config file in the fixture's settings. The config
  // and the client are locals that the running coroutine may use, so the task has to finish before
  // this returns.
  std::optional<std::vector<ChannelGrant>> fetch(std::string base_url,
                                                 std::chrono::milliseconds timeout) {
    const parts::config::AgentConfig config(settings_.paths.config_file);
    ChannelApiClient client(std::move(base_url), config, testkit::test_transport(), timeout);
    return testkit::run_task(client.get_channel_grants());
  }
  std::optional<std::vector<ChannelGrant>> fetch(std::string base_url) {
    return fetch(std::move(base_url), settings_.timings.channel_grants_timeout);
  }
  std::optional<std::vector<ChannelGrant>> fetch() { return fetch(cloud_.base_url()); }
};

TEST_F(ChannelApiClientTest, AsksWithTheIdentityAndGivesTheGrantsInOrder) {
  cloud_.reply("GET", std::string(kGrants),
               {.body = R"([{"url":"ws://127.0.0.1:1/a","channelName":"program-log-channel-a",
                             "channelType":{"type":"program-log-channel","programId":"a"}},
                            {"url":"ws://127.0.0.1:1/b","channelName":"program-log-channel-b",
                             "channelType":{"type":"program-log-channel","programId":"b"}}])"});
  const auto grants = fetch();
  ASSERT_TRUE(grants.has_value());
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0].channel_name, "program-log-channel-a");
  EXPECT_EQ((*grants)[1].channel_type.program_id, "b");

  // One call makes exactly one request, carrying the identity in its headers and no body. The
  // empty log at the end counts because debug lines are captured here too: a success is silent.
  const auto seen = cloud_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
  EXPECT_EQ(seen[0].headers.at("agent-id"), "agent-7");
  EXPECT_EQ(seen[0].headers.at("agent-secret"), "s3cr3t");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_THAT(log_.lines(), IsEmpty());
}

// An empty optional means failure, so a cloud that grants nothing has to give an optional holding
// an empty list.
TEST_F(ChannelApiClientTest, AnEmptyListIsASuccess) {
  cloud_.reply("GET", std::string(kGrants), {.body = "[]"});
  const auto grants = fetch();
  ASSERT_TRUE(grants.has_value());
  EXPECT_THAT(*grants, IsEmpty());
}

// The reply is what the cloud sends back. The line is compared together with its level and its
// line break, so nothing may follow it in the record.
struct FailureCase {
  std::string name;
  testkit::HttpReply reply;
  std::string line;  // the debug record's ending
};
void PrintTo(const FailureCase& row, std::ostream* out) {
  *out << row.name;
}

class ChannelApiFailures : public ChannelApiClientTest,
                           public testing::WithParamInterface<FailureCase> {};

TEST_P(ChannelApiFailures, GiveNothingAndOneDebugLine) {
  cloud_.reply("GET", std::string(kGrants), GetParam().reply);
  EXPECT_FALSE(fetch().has_value());
  EXPECT_THAT(log_.lines(), ElementsAre(EndsWith("DEBUG: " + GetParam().line + "\n")));
}

// The rows cover both stages of failure: a refusing status, whose body is quoted in the line, and
// a status left at its default with a body that does not decode. In ABodyCannotForgeALine the line
// break of the body shows up as a backslash and an n, so the record stays a single line.
INSTANTIATE_TEST_SUITE_P(
    ChannelApiClientTest, ChannelApiFailures,
    testing::Values(
        FailureCase{"RefusedWithItsBody",
                    {.status = 401, .body = "denied"},
                    "Get channel grants API call failed with status: Response body: denied"},
        FailureCase{"ServerErrorWithoutBody",
                    {.status = 503},
                    "Get channel grants API call failed with status: Response body: "},
        FailureCase{"ABodyCannotForgeALine",
                    {.status = 500, .body = "x\nERROR: forged"},
                    "Get channel grants API call failed with status: Response body: x\\nERROR: "
                    "forged"},
        FailureCase{"AGrantWithoutProgramId",
                    {.body = R"([{"url":"u","channelName":"c","channelType":{"type":"t"}}])"},
                    "Failed to deserialize response: missing field `programId`"},
        FailureCase{
            "NotAList", {.body = "{}"}, "Failed to deserialize response: expected a JSON array"}),
    [](const testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

// Nothing is expected to listen on this loopback port. The rest of the error text is left open
// because it comes from the failed connection; what counts is that the agent's secret is not in
// it.
TEST_F(ChannelApiClientTest, AnUnreachableCloudIsLoggedWithoutTheSecret) {
  EXPECT_FALSE(fetch("https://127.0.0.1:9").has_value());
  const auto lines = log_.lines();
  ASSERT_THAT(lines, ElementsAre(HasSubstr("DEBUG: Failed to send request: ")));
  EXPECT_THAT(lines[0], testing::Not(HasSubstr("s3cr3t")));
}

// A cloud that takes the request and never answers would otherwise hold the start of command and
// control, and later the channel refresh, for the HTTP client's own minutes.
TEST_F(ChannelApiClientTest, ACloudThatNeverAnswersIsGivenUpAtTheTimeLimit) {
  // The reply is held for an hour against a limit of 200 ms, so only the limit can end the call in
  // time. The one recorded request shows that the cloud did receive it and that it was not sent
  // again.
  cloud_.reply("GET", std::string(kGrants), {.body = "[]", .delay = std::chrono::hours(1)});
  EXPECT_FALSE(fetch(cloud_.base_url(), std::chrono::milliseconds(200)).has_value());
  EXPECT_THAT(log_.lines(),
              ElementsAre(EndsWith("DEBUG: Failed to send request: the request timed out\n")));
  EXPECT_EQ(cloud_.requests().size(), 1u);
}

TEST_F(ChannelApiClientTest, AConnectionDroppedBeforeTheReplyIsASendFailure) {
  cloud_.reply("GET", std::string(kGrants), {.close_without_reply = true});
  EXPECT_FALSE(fetch().has_value());
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("DEBUG: Failed to send request: ")));
}

}  // namespace
}  // namespace vendari::channel_manager::api
