#include "parts/text/strict_json.hpp"

#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/api.hpp"
#include "parts/cc/envelope.hpp"
#include "parts/cc/request.hpp"
#include "parts/deploy/engine_api.hpp"
#include "parts/text/encoding.hpp"
#include "testkit/fake_engine.hpp"
#include "testkit/run_task.hpp"

namespace vendari::parts::text::strict_json {
namespace {

TEST(StrictJsonTest, RefusesKeysGivenTwiceAtAnyDepth) {
  for (const std::string text :
       {R"({"a":1,"a":2})", R"({"x":{"a":1,"b":2,"a":3}})", R"([{"ok":1},{"a":1,"a":1}])"}) {
    const auto parsed = parse(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_NE(parsed.error().find("duplicate key \"a\""), std::string::npos);
    }
  }
}

TEST(StrictJsonTest, SameKeyInSiblingOrNestedObjectsIsFine) {
  const auto parsed = parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"c":{"a":{"a":null}}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["b"][1]["a"], 2);
}

TEST(StrictJsonTest, EnvelopeLeavesOutOnlyTheMemberThatNamesAKeyTwice) {
  const auto parsed = parse_envelope(
      R"({"type":"t","data":{"id":"a","id":"b"},"other":{"x":[{"k":1,"k":2}]},"kept":{"a":{"a":1}}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"type":"t","kept":{"a":{"a":1}}})"));

  const auto doubled_type = parse_envelope(R"({"type":"a","type":"b","data":{}})");
  EXPECT_FALSE(doubled_type.has_value());
  EXPECT_FALSE(parse_envelope(R"({"type":"a",)").has_value());
}

TEST(StrictJsonTest, SyntaxErrorsAreReported) {
  for (const std::string text : {"", "{", R"({"a":})", "[1,]", "{} {}"}) {
    EXPECT_FALSE(parse(text).has_value()) << text;
  }
}

// A fault next to a secret: the error names the kind and the byte, never the text around it.
struct FaultCase {
  std::string name;
  std::string text;
  std::string error;  // the whole error text
};
void PrintTo(const FaultCase& row, std::ostream* out) {
  *out << row.name;
}

constexpr std::string_view kSecret = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0";

class ErrorTexts : public testing::TestWithParam<FaultCase> {};

TEST_P(ErrorTexts, GiveKindAndByteButNeverTheText) {
  const auto strict = parse(GetParam().text);
  const auto envelope = parse_envelope(GetParam().text);
  ASSERT_FALSE(strict.has_value());
  ASSERT_FALSE(envelope.has_value());
  EXPECT_EQ(strict.error(), GetParam().error);
  EXPECT_EQ(envelope.error().text, GetParam().error);
  for (const auto& text : {strict.error(), envelope.error().text}) {
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("c2Vj")));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("eyJ")));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("123456789")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTexts,
    testing::Values(
        FaultCase{"UnquotedToken", R"({"token":)" + std::string(kSecret) + "}",
                  "syntax error while parsing value - invalid literal at byte 10"},
        FaultCase{"UnterminatedString", R"({"token":")" + std::string(kSecret),
                  "syntax error while parsing value - invalid string: missing closing quote at "
                  "byte 40"},
        FaultCase{"ControlCharacterInString",
                  R"({"token":")" + std::string(kSecret) + "\x01" + "\"}",
                  "syntax error while parsing value - invalid string: control character U+0001 "
                  "(SOH) must be escaped to \\u0001 at byte 40"},
        FaultCase{"BadUtf8InString", R"({"token":")" + std::string(kSecret) + "\xff\"}",
                  "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at "
                  "byte 40"},
        FaultCase{"MissingComma", R"({"token":")" + std::string(kSecret) + R"(" "next":1})",
                  "syntax error while parsing object - unexpected string literal; expected '}' "
                  "at byte 47"},
        FaultCase{"NumberBeyondADouble", R"({"pin":123456789e999})",
                  "number out of range at byte 20"}),
    [](const testing::TestParamInfo<FaultCase>& row) { return row.param.name; });

// `depth` arrays inside one another.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Every reader of outside input, each given a value nested to a depth it must take and one
// level deeper. `make(depth)` builds an input in which arrays and objects reach `depth`;
// `decode` tells whether the reader took it, and if not, why, where the reader says.
struct DepthCase {
  std::string name;
  std::function<std::string(std::size_t depth)> make;
  std::function<std::optional<std::string>(const std::string& text)> refusal;
  std::string reason = "JSON nested deeper than 64 levels";  // part of the refusal
};
void PrintTo(const DepthCase& row, std::ostream* out) {
  *out << row.name;
}

class DepthLimit : public testing::TestWithParam<DepthCase> {};

TEST_P(DepthLimit, TakesSixtyFourLevelsAndRefusesSixtyFive) {
  const auto at_limit = GetParam().refusal(GetParam().make(kMaxDepth));
  EXPECT_FALSE(at_limit.has_value()) << *at_limit;
  const auto beyond = GetParam().refusal(GetParam().make(kMaxDepth + 1));
  ASSERT_TRUE(beyond.has_value());
  EXPECT_THAT(*beyond, testing::HasSubstr(GetParam().reason));
}

template <class T, class E>
std::optional<std::string> refusal_of(const tl::expected<T, E>& decoded) {
  if (decoded) return std::nullopt;
  if constexpr (std::is_same_v<E, std::string>) {
    return decoded.error();
  } else if constexpr (std::is_same_v<E, Error>) {
    return decoded.error().text;
  } else {
    return to_string(decoded.error());
  }
}

std::optional<std::string> engine_refusal(const std::string& reply, bool pull) {
  testkit::FakeEngine engine;
  if (pull) {
    engine.on("POST /images/create?fromImage=img&tag=", {.body = reply + "\n"});
    return refusal_of(testkit::run_task(deploy::engine_api::create_image(engine, "img", {})));
  }
  engine.on("GET /containers/p1/json", {.body = reply});
  return refusal_of(testkit::run_task(deploy::engine_api::inspect_container(engine, "p1")));
}

const DepthCase kDepthCases[] = {
    {"Parse", [](std::size_t depth) { return nested(depth); },
     [](const std::string& text) { return refusal_of(parse(text)); }},
    {"Envelope", [](std::size_t depth) { return nested(depth); },
     [](const std::string& text) { return refusal_of(parse_envelope(text)); }},
    {"ObjectsCountAsArraysDo",
     [](std::size_t depth) {
       std::string text;
       for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
       text += "1";
       return text + std::string(depth, '}');
     },
     [](const std::string& text) { return refusal_of(parse(text)); }},
    {"AuthenticationReply",
     [](std::size_t depth) {
       return R"({"commandAndControlChannel":{"channel":"c","token":"t"},"extra":)" +
              nested(depth - 1) + "}";
     },
     [](const std::string& text) { return refusal_of(api::AuthorizeResponse::decode(text)); }},
    {"AuthenticationRefusal",
     [](std::size_t depth) { return R"({"message":"m","extra":)" + nested(depth - 1) + "}"; },
     [](const std::string& text) { return refusal_of(api::AuthorizeError::decode(text)); }},
    {"DevicePrograms",
     [](std::size_t depth) { return R"({"programs":[],"extra":)" + nested(depth - 1) + "}"; },
     [](const std::string& text) {
       return refusal_of(api::GetDeviceProgramsResponse::decode(text));
     }},
    {"QueueFrame",
     [](std::size_t depth) {
       return R"({"messageId":"m","payload":"e30=","extra":)" + nested(depth - 1) + "}";
     },
     [](const std::string& text) -> std::optional<std::string> {
       if (cc::envelope::MessageEnvelope::decode(text)) return std::nullopt;
       return "refused";
     },
     "refused"},  // the frame reader tells only whether it took the frame
    {"Request",
     [](std::size_t depth) {
       return R"({"type":"request:stop-program","data":)" + nested(depth - 1) + "}";
     },
     [](const std::string& text) -> std::optional<std::string> {
       auto request = cc::request::Request::decode(text);
       if (!request.malformed) return std::nullopt;
       return request.malformed->text;
     }},
    {"EngineReply", [](std::size_t depth) { return R"({"State":)" + nested(depth - 1) + "}"; },
     [](const std::string& text) { return engine_refusal(text, false); }},
    {"PullProgress",
     [](std::size_t depth) {
       return R"({"status":"x","progressDetail":)" + nested(depth - 1) + "}";
     },
     [](const std::string& text) { return engine_refusal(text, true); }},
};

INSTANTIATE_TEST_SUITE_P(Readers, DepthLimit, testing::ValuesIn(kDepthCases),
                         [](const testing::TestParamInfo<DepthCase>& row) {
                           return row.param.name;
                         });

// The value that overflowed the stack when it was copied: refused, and nothing else breaks.
TEST(StrictJsonTest, RefusesAValueNestedThreeHundredThousandDeep) {
  const auto text = R"({"type":"deploy:advise","data":)" + nested(300'000) + "}";
  const auto parsed = parse(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "JSON nested deeper than 64 levels");
  const auto envelope = parse_envelope(text);
  ASSERT_FALSE(envelope.has_value());
  EXPECT_EQ(envelope.error().kind, ErrorKind::TooDeep);
}

}  // namespace
}  // namespace vendari::parts::text::strict_json
