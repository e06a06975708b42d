/*
 * Checks how replies from the cloud are decoded and how the client's calls act on them. Some tests
 * hand texts straight to the decode functions; others send real requests to a fake cloud through
 * AuthorizationBodyTest, whose directory, settings and log the parameterised reply fixtures build
 * on. Repeated known keys, wrong types and missing required fields make a reply undecodable, while
 * unknown keys are ignored. Many log lines are compared word by word together with their level, so
 * a change of either in the client shows up here.
 */
#include "parts/api.hpp"

#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parts/logging.hpp"
#include "parts/system_info.hpp"
#include "testkit/cloud_fixture.hpp"
#include "testkit/run_task.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace vendari::parts::api {
namespace {

using testing::HasSubstr;
using json = nlohmann::json;

struct DecodeCase {
  std::string name;
  std::string body;
  bool accepted;
};
void PrintTo(const DecodeCase& row, std::ostream* out) {
  *out << row.name;
}

class AuthorizeReplyDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(AuthorizeReplyDecoding, AcceptsOnlyWhatNamesAChannelAndToken) {
  const auto reply = AuthorizeResponse::decode(GetParam().body);
  ASSERT_EQ(reply.has_value(), GetParam().accepted) << (reply ? "" : reply.error());
  if (reply) {
    EXPECT_EQ(reply->command_and_control_channel.channel, "c2c-1");
    EXPECT_EQ(reply->command_and_control_channel.token, "t0k");
  }
}

// In TokenTwice and ChannelObjectTwice the last copy is the good one, so a reader that let the
// later key win would accept both bodies. Extra keys are allowed at either level, but the channel
// object has to sit directly in the outermost object, not in a list.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizeReplyDecoding,
    testing::Values(
        DecodeCase{"Exact", R"({"commandAndControlChannel":{"channel":"c2c-1","token":"t0k"}})",
                   true},
        DecodeCase{"ExtraKeysAnywhere",
                   R"({"x":1,"commandAndControlChannel":{"channel":"c2c-1","token":"t0k",
                       "ttl":[1]},"y":{}})",
                   true},
        DecodeCase{"NoToken", R"({"commandAndControlChannel":{"channel":"c2c-1"}})", false},
        DecodeCase{"NoChannelObject", R"({"channel":"c2c-1","token":"t0k"})", false},
        DecodeCase{"TokenTwice",
                   R"({"commandAndControlChannel":{"channel":"c2c-1","token":"a","token":"t0k"}})",
                   false},
        DecodeCase{"ChannelObjectTwice",
                   R"({"commandAndControlChannel":{},
                       "commandAndControlChannel":{"channel":"c2c-1","token":"t0k"}})",
                   false},
        DecodeCase{"TokenNotAString",
                   R"({"commandAndControlChannel":{"channel":"c2c-1","token":7}})", false},
        DecodeCase{"ChannelObjectIsAString", R"({"commandAndControlChannel":"c2c-1"})", false},
        DecodeCase{"Array", R"([{"commandAndControlChannel":{"channel":"c2c-1","token":"t0k"}}])",
                   false},
        DecodeCase{"NotJson", "<html>bad gateway</html>", false}, DecodeCase{"Empty", "", false}),
    [](const testing::TestParamInfo<DecodeCase>& row) { return row.param.name; });

TEST(AuthorizeErrorDecoding, NeedsAStringMessage) {
  EXPECT_EQ(AuthorizeError::decode(R"({"message":"Unknown agent","code":9})")->message,
            "Unknown agent");
  // A field under another name, a null and a repeated key all count as undecodable, while the
  // unknown key code above is ignored.
  EXPECT_FALSE(AuthorizeError::decode(R"({"error":"Unknown agent"})"));
  EXPECT_FALSE(AuthorizeError::decode(R"({"message":null})"));
  EXPECT_FALSE(AuthorizeError::decode(R"({"message":"a","message":"b"})"));
}

// Each reader of a cloud reply, given a secret where a syntax error is found: the error says
// what and where, and quotes nothing.
struct SecretCase {
  std::string name;
  // Returns the error text of one reader, or nothing if the body was decoded, so one table can
  // hold readers with different result types.
  std::function<std::optional<std::string>(std::string_view body)> error;
  std::string body;
  // The end of the error text; bytes are counted from 1.
  std::string at_byte;
};
void PrintTo(const SecretCase& row, std::ostream* out) {
  *out << row.name;
}

class SyntaxErrorsNearASecret : public testing::TestWithParam<SecretCase> {};

TEST_P(SyntaxErrorsNearASecret, NameTheByteAndNotTheText) {
  const auto error = GetParam().error(GetParam().body);
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, testing::EndsWith(GetParam().at_byte));
  EXPECT_THAT(*error, testing::Not(HasSubstr("s3cr3t")));
  // The JSON library's own messages quote the input after the words last read, so their absence
  // shows that its text was not passed on unchanged.
  EXPECT_THAT(*error, testing::Not(HasSubstr("last read")));
}

template <class Decoded>
std::function<std::optional<std::string>(std::string_view)> error_of() {
  return [](std::string_view body) -> std::optional<std::string> {
    const auto decoded = Decoded::decode(body);
    if (decoded) return std::nullopt;
    return decoded.error();
  };
}

// The byte is where reading failed. In the first body the s of the unquoted token is byte 52: 51
// bytes come before it, the last being the colon. In the second the token fills bytes 39 to 44,
// and the raw line break after it is 45. The refusal lacks its closing quote, so its 32 bytes run
// out and the error names 33, one past them.
INSTANTIATE_TEST_SUITE_P(
    Table, SyntaxErrorsNearASecret,
    testing::Values(
        SecretCase{"AuthenticationReplyUnquotedToken", error_of<AuthorizeResponse>(),
                   R"({"commandAndControlChannel":{"channel":"c","token":s3cr3t}})", "at byte 52"},
        SecretCase{"AuthenticationReplyTokenWithALineBreak", error_of<AuthorizeResponse>(),
                   "{\"commandAndControlChannel\":{\"token\":\"s3cr3t\n\"}}", "at byte 45"},
        SecretCase{"AuthenticationRefusal", error_of<AuthorizeError>(),
                   R"({"message":"token s3cr3t refused)", "at byte 33"},
        SecretCase{"DevicePrograms", error_of<GetDeviceProgramsResponse>(),
                   R"({"programs":[{"id":"p","name":s3cr3t}]})", "at byte 31"}),
    [](const testing::TestParamInfo<SecretCase>& row) { return row.param.name; });

TEST(OperatingSystemName, MapsTheTwoKnownSystems) {
  EXPECT_EQ(operating_system_name("Linux"), "linux");
  EXPECT_EQ(operating_system_name("Windows"), "windows");
  // Without an argument the name comes from the running system, so this line holds on Linux only.
  EXPECT_EQ(get_operating_system_name(), "linux");
}

// EXPECT_EXIT runs the check in a child process, so neither the exit nor the logger installed
// there touches the other tests. The logger comes first because the fatal line is expected on
// standard error, where the text is looked for. The match is case-sensitive: linux, the name the
// function itself gives out, is refused as input.
TEST(OperatingSystemNameDeathTest, EndsTheAgentOnAnyOtherName) {
  const auto check = [](std::optional<std::string> type) {
    logging::install(constants::LogLevel::Error);
    operating_system_name(type);
  };
  EXPECT_EXIT(check("linux"), testing::ExitedWithCode(1),
              HasSubstr("Error: ZRV-E10004 - The operating system is compatible to run the binary "
                        "but not compatible to proceed with Zorvane. You had linux."));
  EXPECT_EXIT(check(std::nullopt), testing::ExitedWithCode(1),
              HasSubstr("Error: ZRV-E10005 - Could not detect the operating system."));
}

// Starts each test from a known identity, a fixed architecture and a boot directory without a
// kernel configuration, so that the body depends on the machine only through what uname reports.
class AuthorizationBodyTest : public testkit::CloudFixture {
 protected:
  AuthorizationBodyTest() {
    // The secret quoted, which YAML allows: the body carries it without the quotes.
    dir_.write("config/default.yml", "agent_id: agent-7\nagent_secret: \"s3cr3t\"\n");
    settings_.paths.boot_dir = dir_.path() / "boot";
    settings_.architecture = "armv7";
    // The missing facts are logged at debug level, and tests compare those lines. The level
    // outlives the fixture, so the destructor sets Info again for later tests.
    logging::set_level(constants::LogLevel::Debug);
  }
  ~AuthorizationBodyTest() override { logging::set_level(constants::LogLevel::Info); }

  // From a client of its own each time: the client keeps the operating system's name it read.
  std::string body() const {
    return AgentApi(settings_, pool_.get_executor(), testkit::test_transport())
        .authorization_body();
  }
};

TEST_F(AuthorizationBodyTest, CarriesIdentityVersionAndDeviceFactsInKeyOrder) {
  const auto uname = system_info::get_uname_info(std::chrono::seconds(20));
  ASSERT_TRUE(uname);
  // The file name takes the release up to its first line feed. With no line feed, find gives npos
  // and substr keeps it all.
  const auto release = uname->release.substr(0, uname->release.find('\n'));
  dir_.write("boot/config-" + release, "CONFIG_ARM=y\n");

  const auto text = body();
  const auto parsed = json::parse(text);
  // json objects compare without regard to key order, so the order is checked on the text
  // afterwards.
  EXPECT_EQ(parsed, (json{{"agentId", "agent-7"},
                          {"agentSecret", "s3cr3t"},
                          {"agentVersion", "1.0.17"},
                          {"architecture", "armv7"},
                          {"deviceInfo", uname->all},
                          {"kernelConfig", "CONFIG_ARM=y\n"},
                          {"operatingSystem", "linux"}}));
  // Written in exactly this order, compact.
  EXPECT_EQ(text.find(R"({"agentId":"agent-7","agentSecret":"s3cr3t","agentVersion":"1.0.17",)"
                      R"("architecture":"armv7","deviceInfo":)"),
            0u)
      << text;
  EXPECT_LT(text.find("\"deviceInfo\""), text.find("\"kernelConfig\""));
  EXPECT_LT(text.find("\"kernelConfig\""), text.find("\"operatingSystem\""));
}

TEST_F(AuthorizationBodyTest, MissingFactsBecomeEmptyTextsWithADebugLine) {
  // No file was written to the boot directory, so exactly one fact is missing and one record is
  // expected.
  EXPECT_EQ(json::parse(body())["kernelConfig"], "");
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_EQ(log_.records()[0].target, "vendari::parts::api");
  EXPECT_EQ(log_.records()[0].level, spdlog::level::debug);
  EXPECT_THAT(log_.records()[0].line, testing::EndsWith("DEBUG: Kernel config not found\n"));

  const testkit::TempDir empty;
  // PATH names an empty directory only while the lambda runs, so uname cannot be found; ScopedEnv
  // puts the old value back when it returns.
  const auto without_uname = [&] {
    const testkit::ScopedEnv path("PATH", empty.path().string());
    return json::parse(body());
  }();
  EXPECT_EQ(without_uname["deviceInfo"], "");
  EXPECT_EQ(without_uname["kernelConfig"], "");
  EXPECT_THAT(log_.records().back().line,
              testing::EndsWith("DEBUG: Error fetching uname info: uname: not found\n"));
}

struct ReplyCase {
  std::string name;
  testkit::HttpReply reply;
  bool authenticated;
  std::string line;  // the one line logged, "{base}" standing for the base URL; empty for none
};
void PrintTo(const ReplyCase& row, std::ostream* out) {
  *out << row.name;
}

// The base is already a googletest fixture, so WithParamInterface adds only the parameter;
// TestWithParam would bring in testing::Test a second time.
class AuthorizeReplies : public AuthorizationBodyTest,
                         public testing::WithParamInterface<ReplyCase> {};

TEST_P(AuthorizeReplies, OnlyA200WithAChannelAuthenticates) {
  cloud_.reply("POST", "/agent/authenticate", GetParam().reply);

  // A failed attempt reaches the caller as an empty optional without a reason; what went wrong can
  // be seen only in the log.
  const std::optional<AuthorizeResponse> outcome = testkit::run_task(api()->authorize());

  EXPECT_EQ(outcome.has_value(), GetParam().authenticated);
  std::vector<std::string> lines;
  // The fixture has no kernel configuration, so building the body logs this debug line whatever
  // the reply; it is set aside to leave what the reply caused.
  for (const auto& line : log_.lines()) {
    if (line.find("Kernel config not found") == std::string::npos) lines.push_back(line);
  }
  if (GetParam().line.empty()) {
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    auto expected = GetParam().line;
    // The server's URL is known only once it runs, so the table holds a mark of 6 characters that
    // is replaced here.
    if (const auto at = expected.find("{base}"); at != std::string::npos) {
      expected.replace(at, 6, cloud_.base_url());
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::EndsWith(expected + "\n"));
  }
  // One POST, as JSON, without the identity headers.
  const auto seen = cloud_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The secret travels in the body for this call, unlike the program listing below, which sends it
  // as a header.
  EXPECT_EQ(seen[0].headers.count("agent-secret"), 0u);
  EXPECT_EQ(json::parse(seen[0].body).at("agentId"), "agent-7");
}

const std::string kChannel = R"({"commandAndControlChannel":{"channel":"c","token":"t"}})";

// Only the status 200 leads to decoding the channel: 201 with the same good body is refused. 401
// is read for its message, while 201 and 503 give the general error with the status and the base
// URL. The doubled full stop is expected, one from the error text and one from the line around it.
// The cut-off token ends after 63 bytes, hence byte 64. A connection closed without reply logs
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthorizeReplies,
    testing::Values(
        ReplyCase{"Accepted", {.body = kChannel}, true, ""},
        ReplyCase{"AcceptedWithoutToken",
                  {.body = R"({"commandAndControlChannel":{"channel":"c"}})"},
                  false,
                  "WARN: Cannot decode the authentication reply: missing field `token`"},
        ReplyCase{"AcceptedButNotJson",
                  {.body = "<html>"},
                  false,
                  "WARN: Cannot decode the authentication reply: syntax error while parsing "
                  "value - invalid literal at byte 1"},
        // The parser's own words would quote the token it was reading.
        ReplyCase{"AcceptedButTheTokenIsCutOff",
                  {.body = R"({"commandAndControlChannel":{"channel":"c","token":"eyJzZWNyZXQ)"},
                  false,
                  "WARN: Cannot decode the authentication reply: syntax error while parsing "
                  "value - invalid string: missing closing quote at byte 64"},
        ReplyCase{"Refused",
                  {.status = 401, .body = R"({"message":"Agent unknown"})"},
                  false,
                  "DEBUG: Error: Agent unknown"},
        ReplyCase{"RefusedWithoutMessage",
                  {.status = 401, .body = "{}"},
                  false,
                  "WARN: Cannot decode the authentication refusal: missing field `message`"},
        ReplyCase{"CreatedIsNotSuccess",
                  {.status = 201, .body = kChannel},
                  false,
                  "DEBUG: Error: 201, ZRV-E10002 - Unhandled/unknown authentication error.. "
                  "Dest: {base}"},
        ReplyCase{"ServerError",
                  {.status = 503},
                  false,
                  "DEBUG: Error: 503, ZRV-E10002 - Unhandled/unknown authentication error.. "
                  "Dest: {base}"},
        ReplyCase{"NoReplyLogsNothing", {.close_without_reply = true}, false, ""}),
    [](const testing::TestParamInfo<ReplyCase>& row) { return row.param.name; });

// A redirect of the authentication would repeat the body, secret and all, to wherever it points:
// it is not followed, and counts as a failed attempt with the line of an unexpected status.
class AuthorizeRedirects : public AuthorizationBodyTest,
                           public testing::WithParamInterface<unsigned> {};

TEST_P(AuthorizeRedirects, AreFailedAttemptsThatSendTheSecretNowhere) {
  // Records whatever reaches it and offers a valid channel to a POST, so a followed redirect would
  // show as a request here and, where the POST is repeated, as a value returned too.
  testkit::FakeApiServer elsewhere;
  cloud_.reply("POST", "/agent/authenticate",
               testkit::HttpReply{.status = GetParam(),
                                  .headers = {{"Location", elsewhere.base_url() + "/collect"}}});
  elsewhere.reply("POST", "/collect", testkit::HttpReply{.body = kChannel});

  const std::optional<AuthorizeResponse> outcome = testkit::run_task(api()->authorize());

  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(cloud_.requests().size(), 1u);
  EXPECT_THAT(log_.lines(), testing::Contains(testing::EndsWith(
                                "DEBUG: Error: " + std::to_string(GetParam()) +
                                ", ZRV-E10002 - Unhandled/unknown authentication error.. Dest: " +
                                cloud_.base_url() + "\n")));
}

// 307 and 308 ask for the same method and body again, which would carry the secret along; the
// other three are often followed with a GET.
INSTANTIATE_TEST_SUITE_P(AllKinds, AuthorizeRedirects,
                         testing::Values(301u, 302u, 303u, 307u, 308u));

struct ProgramsCase {
  std::string name;
  std::string body;
  std::optional<std::vector<DeviceProgram>> programs;  // nothing: undecodable
};
void PrintTo(const ProgramsCase& row, std::ostream* out) {
  *out << row.name;
}

class DevicePrograms : public testing::TestWithParam<ProgramsCase> {};

TEST_P(DevicePrograms, DecodeStrictlyInTheOrderReceived) {
  const auto decoded = GetDeviceProgramsResponse::decode(GetParam().body);
  ASSERT_EQ(decoded.has_value(), GetParam().programs.has_value())
      << (decoded ? std::string("decoded") : decoded.error());
  if (decoded && GetParam().programs) {
    EXPECT_EQ(decoded->programs, *GetParam().programs);
  }
}

// The order b, a, c must survive, so the list may not be sorted. hardRealtime is false when absent
// or null, but a text in its place is refused, and one entry without a name makes the whole list
// undecodable.
INSTANTIATE_TEST_SUITE_P(
    Table, DevicePrograms,
    testing::Values(
        ProgramsCase{
            "OrderKeptAndFlagDefaults",
            R"({"programs":[{"id":"b","name":"B","hardRealtime":true},{"id":"a","name":"A","extra":[1]},{"id":"c","name":"C","hardRealtime":null}]})",
            std::vector<DeviceProgram>{{"b", "B", true}, {"a", "A", false}, {"c", "C", false}}},
        ProgramsCase{"Empty", R"({"programs":[]})", std::vector<DeviceProgram>{}},
        ProgramsCase{"MissingName", R"({"programs":[{"id":"a"}]})", std::nullopt},
        ProgramsCase{"RepeatedId", R"({"programs":[{"id":"a","id":"b","name":"A"}]})",
                     std::nullopt},
        ProgramsCase{"NumberForId", R"({"programs":[{"id":7,"name":"A"}]})", std::nullopt},
        ProgramsCase{"FlagAsText", R"({"programs":[{"id":"a","name":"A","hardRealtime":"yes"}]})",
                     std::nullopt},
        ProgramsCase{"NoList", R"({"programs":{}})", std::nullopt},
        ProgramsCase{"NoPrograms", R"({})", std::nullopt}),
    [](const testing::TestParamInfo<ProgramsCase>& row) { return row.param.name; });

struct ProgramsReplyCase {
  std::string name;
  testkit::HttpReply reply;
  bool listed;
  std::string line;  // the one record logged; empty for none
};
void PrintTo(const ProgramsReplyCase& row, std::ostream* out) {
  *out << row.name;
}

class DeviceProgramsReplies : public AuthorizationBodyTest,
                              public testing::WithParamInterface<ProgramsReplyCase> {};

TEST_P(DeviceProgramsReplies, OnlyA200GivesAListAndEveryFailureIsLoggedOnce) {
  cloud_.reply("GET", "/agent/authenticated/programs", GetParam().reply);

  const std::optional<GetDeviceProgramsResponse> outcome =
      testkit::run_task(api()->get_device_programs());

  EXPECT_EQ(outcome.has_value(), GetParam().listed);
  // Unfiltered, unlike in the authentication tests: this call sends no body, so no kernel
  // configuration is looked up and logged.
  const auto lines = log_.lines();
  if (GetParam().line.empty()) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::EndsWith(GetParam().line + "\n"));
  }
  const auto seen = cloud_.requests();
  // A connection dropped without a reply may be tried once more by the transport.
  ASSERT_GE(seen.size(), 1u);
  {
    // This call proves identity by headers; the secret is sent without the quotes it has in the
    // file.
    EXPECT_EQ(seen[0].headers.at("agent-id"), "agent-7");
    EXPECT_EQ(seen[0].headers.at("agent-secret"), "s3cr3t");
    EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
    EXPECT_TRUE(seen[0].body.empty());
  }
}

// Unlike in authentication, a connection without a reply is logged here, with the same text as a
// 500, and failures are errors, not debug lines. The general error carries neither status nor
// address. A 401 passes on the cloud's message.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceProgramsReplies,
    testing::Values(
        ProgramsReplyCase{
            "Listed", {.body = R"({"programs":[{"id":"p1","name":"One"}]})"}, true, ""},
        ProgramsReplyCase{"Expired",
                          {.status = 401, .body = R"({"message":"expired"})"},
                          false,
                          "ERROR: Error: expired"},
        ProgramsReplyCase{"ServerError",
                          {.status = 500, .body = "boom"},
                          false,
                          "ERROR: Error: ZRV-E10002 - Unhandled/unknown authentication error."},
        ProgramsReplyCase{"Unreachable",
                          {.close_without_reply = true},
                          false,
                          "ERROR: Error: ZRV-E10002 - Unhandled/unknown authentication error."},
        ProgramsReplyCase{"Undecodable",
                          {.body = R"({"programs":[{"id":"p1"}]})"},
                          false,
                          "ERROR: Cannot decode the device programs: missing field `name`"}),
    [](const testing::TestParamInfo<ProgramsReplyCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::parts::api
