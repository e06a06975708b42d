/*
 * Checks create_payload, which wraps a log line and its time in two layers: an inner JSON text
 * with the body and the instant in nanoseconds, and an outer object that carries this text as
 * Base64 under the single key "payload". The table cases undo the outer layer with inner_text and
 * compare the inner text byte for byte; one further test pins the encoded form itself.
 */
#include "parts/log_payload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/text/encoding.hpp"

namespace vendari::parts::log_payload {
namespace {

// The inner text as the channel's reader gets it back.
std::string inner_text(const nlohmann::json& payload) {
  EXPECT_EQ(payload.size(), 1u);
  const auto decoded = text::encoding::decode_base64(payload.at("payload").get<std::string>());
  // The streamed error() is evaluated just when the expectation fails, so a good decode does not
  // touch it.
  EXPECT_TRUE(decoded.has_value()) << decoded.error();
  // EXPECT does not stop the helper, so a failed decode goes on with an empty text and shows up as
  // a mismatch.
  return decoded.value_or("");
}

struct PayloadCase {
  std::string name;
  std::string text;
  std::string time;
  std::string inner;  // exactly, key order included
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const PayloadCase& row, std::ostream* out) {
  *out << row.name;
}

class PayloadCases : public testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadCases, CarriesTheBodyAndTheInstantInNanoseconds) {
  const auto payload = create_payload(GetParam().text, GetParam().time);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(inner_text(*payload), GetParam().inner);
}

// An offset is subtracted first: 02:00:01.000000002+02:00 is 00:00:01.000000002 UTC, hence
// 1000000002. Signed 64-bit nanoseconds end in the year 2262, so a time in 2300 keeps its body and
// gets a null instant. The lone byte ff turns into U+FFFD, written as ef bf bd.
INSTANTIATE_TEST_SUITE_P(
    CreatePayloadTest, PayloadCases,
    testing::Values(
        PayloadCase{"OneSecondAfterTheEpoch", "hello", "1970-01-01T00:00:01Z",
                    R"({"body":"hello","createdAt":1000000000})"},
        PayloadCase{"QuoteAndNewlineAreEscaped", "say \"hi\"\nbye", "1970-01-01T00:00:01Z",
                    R"({"body":"say \"hi\"\nbye","createdAt":1000000000})"},
        PayloadCase{"AnOffsetCountsAsItsUtcInstant", "x", "1970-01-01T02:00:01.000000002+02:00",
                    R"({"body":"x","createdAt":1000000002})"},
        PayloadCase{"BeforeTheEpochIsNegative", "x", "1969-12-31T23:59:59.5Z",
                    R"({"body":"x","createdAt":-500000000})"},
        PayloadCase{"NanosecondsOfAnEngineTimestamp", "x", "2024-06-10T14:00:00.123456789Z",
                    R"({"body":"x","createdAt":1718028000123456789})"},
        PayloadCase{"BeyondTheNanosecondRangeIsNull", "x", "2300-01-01T00:00:00Z",
                    R"({"body":"x","createdAt":null})"},
        PayloadCase{"UnicodeStaysUtf8", "gr\xc3\xbc\xc3\x9f", "1970-01-01T00:00:00Z",
                    "{\"body\":\"gr\xc3\xbc\xc3\x9f\",\"createdAt\":0}"},
        PayloadCase{"BytesThatAreNotUtf8BecomeReplacements", "a\xff", "1970-01-01T00:00:00Z",
                    "{\"body\":\"a\xef\xbf\xbd\",\"createdAt\":0}"}),
    [](const testing::TestParamInfo<PayloadCase>& row) { return row.param.name; });

TEST(CreatePayloadTest, TheMessageIsTheStandardPaddedBase64OfTheInnerText) {
  // {"body":"hey!","createdAt":1000000000} is 38 bytes: one "=" of padding.
  const auto payload = create_payload("hey!", "1970-01-01T00:00:01Z");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->dump(),
            R"({"payload":"eyJib2R5IjoiaGV5ISIsImNyZWF0ZWRBdCI6MTAwMDAwMDAwMH0="})");
}

// Unlike a valid time that is out of range, which still gives a payload with null, an unreadable
// time gives no payload at all. A blank in place of the "T" already counts as unreadable.
TEST(CreatePayloadTest, ATimeThatIsNotRfc3339GivesNoPayload) {
  EXPECT_FALSE(create_payload("x", "2024-06-10 14:00:00Z").has_value());
  EXPECT_FALSE(create_payload("x", "").has_value());
}

}  // namespace
}  // namespace vendari::parts::log_payload
