/*
 * Checks how the text of a channel grants reply becomes a list of grants or an error. Each test
 * hands JSON straight to decode_channel_grants, with no network in between, and looks at the
 * decoded grants or at the error text. Accepted replies come first, then a table of faults that
 * each share a list with a sound grant, and last a reply whose outermost value is not a list.
 */
#include "channel_manager/api_response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vendari::channel_manager::api_response {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(DecodeChannelGrantsTest, ReadsEveryGrantInOrderSkippingUnknownKeys) {
  // The unknown keys stand at both levels: "extra", itself nested, beside the grant's fields, and
  // "since" inside channelType. The type "other" comes through as it is: decoding does not judge
  // which types are known.
  const auto grants = decode_channel_grants(R"([
    {"url":"wss://logs.example/p1","channelName":"program-log-channel-p1",
     "channelType":{"type":"program-log-channel","programId":"p1"},"extra":[1,{"x":2}]},
    {"url":"ws://10.0.0.1:81/p2","channelName":"program-log-channel-p2",
     "channelType":{"type":"other","programId":"p2","since":3}}])");
  ASSERT_TRUE(grants.has_value()) << grants.error();
  EXPECT_THAT(
      *grants,
      ElementsAre(
          ChannelGrant{
              "wss://logs.example/p1", "program-log-channel-p1", {"program-log-channel", "p1"}},
          ChannelGrant{"ws://10.0.0.1:81/p2", "program-log-channel-p2", {"other", "p2"}}));
}

// No grants must stay distinct from a failure: the result holds a value, and that value is empty.
TEST(DecodeChannelGrantsTest, AnEmptyListIsNoGrantsAndNoError) {
  const auto grants = decode_channel_grants("[]");
  ASSERT_TRUE(grants.has_value());
  EXPECT_TRUE(grants->empty());
}

// The body is spliced into a list as its second element, so it may be any text, even a broken
// piece of JSON.
struct BadCase {
  std::string name;
  std::string body;
  std::string error;  // a part of the error text
};
void PrintTo(const BadCase& row, std::ostream* out) {
  *out << row.name;
}

class BadReplies : public testing::TestWithParam<BadCase> {};

// One bad grant spoils the reply: the manager must not open half of what the cloud meant.
TEST_P(BadReplies, AreRefusedWholeWithTheReason) {
  // The sound grant goes first: a decoder that kept what it had read before the fault would return
  // one grant and fail here.
  const std::string good =
      R"({"url":"ws://h/p0","channelName":"c0","channelType":{"type":"t","programId":"p0"}})";
  const auto grants = decode_channel_grants("[" + good + "," + GetParam().body + "]");
  ASSERT_FALSE(grants.has_value());
  EXPECT_THAT(grants.error(), HasSubstr(GetParam().error));
}

// NotJson ends up as {"url":] in the spliced text, so the parser meets the closing bracket where a
// value should be. Row names become part of the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    DecodeChannelGrantsTest, BadReplies,
    testing::Values(
        BadCase{"MissingUrl", R"({"channelName":"c","channelType":{"type":"t","programId":"p"}})",
                "missing field `url`"},
        BadCase{"MissingChannelName", R"({"url":"u","channelType":{"type":"t","programId":"p"}})",
                "missing field `channelName`"},
        BadCase{"MissingChannelType", R"({"url":"u","channelName":"c"})",
                "missing field `channelType`"},
        BadCase{"MissingType", R"({"url":"u","channelName":"c","channelType":{"programId":"p"}})",
                "missing field `type`"},
        BadCase{"MissingProgramId", R"({"url":"u","channelName":"c","channelType":{"type":"t"}})",
                "missing field `programId`"},
        BadCase{"NumberForAString",
                R"({"url":7,"channelName":"c","channelType":{"type":"t","programId":"p"}})",
                "field `url` is not a string"},
        BadCase{"NullProgramId",
                R"({"url":"u","channelName":"c","channelType":{"type":"t","programId":null}})",
                "field `programId` is not a string"},
        BadCase{"ChannelTypeAsText", R"({"url":"u","channelName":"c","channelType":"t"})",
                "field `channelType` is not an object"},
        BadCase{"GrantNotAnObject", R"("u")", "a grant is not an object"},
        BadCase{
            "KeyTwice",
            R"({"url":"u","url":"v","channelName":"c","channelType":{"type":"t","programId":"p"}})",
            "duplicate key"},
        BadCase{
            "KeyTwiceInsideTheType",
            R"({"url":"u","channelName":"c","channelType":{"type":"t","type":"t","programId":"p"}})",
            "duplicate key"},
        BadCase{"NotJson", R"({"url":)", "syntax error"}),
    [](const testing::TestParamInfo<BadCase>& row) { return row.param.name; });

TEST(DecodeChannelGrantsTest, AnObjectInsteadOfTheListIsRefused) {
  const auto grants = decode_channel_grants(
      R"({"url":"u","channelName":"c","channelType":{"type":"t","programId":"p"}})");
  ASSERT_FALSE(grants.has_value());
  EXPECT_EQ(grants.error(), "expected a JSON array");
}

}  // namespace
}  // namespace vendari::channel_manager::api_response
