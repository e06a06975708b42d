/*
 * Tests strict JSON reading: repeated keys, syntax errors, nesting depth, and typed access to
 * fields with errors that carry a path. Three parameterised suites run over tables of rows, and a
 * row's name becomes the suffix of its test. The depth table sends deep input through parsers,
 * message decoders and engine calls, with small lambdas turning their different result types into
 * an optional refusal text. The field table turns accessor results into JSON so that one
 * comparison serves them all. Plain tests cover the cases that need no table.
 */
#include "parts/text/strict_json.hpp"

#include <functional>
#include <optional>

#include <fmt/format.h>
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

// The three texts repeat the key at the top, one object down with another key in between, and
// inside the second element of an array. The last gives the same value both times, so equal values
// are refused too.
TEST(StrictJsonTest, RefusesKeysGivenTwiceAtAnyDepth) {
  for (const std::string text :
       {R"({"a":1,"a":2})", R"({"x":{"a":1,"b":2,"a":3}})", R"([{"ok":1},{"a":1,"a":1}])"}) {
    const auto parsed = parse(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    // EXPECT_FALSE does not stop the test, and calling error() on a result that holds a value is
    // undefined, hence this guard.
    if (!parsed) {
      EXPECT_NE(parsed.error().find("duplicate key \"a\""), std::string::npos);
    }
  }
}

// A key counts as repeated only within one object. Here `a` stands inside its own value, in two
// array elements and again under `c`.
TEST(StrictJsonTest, SameKeyInSiblingOrNestedObjectsIsFine) {
  const auto parsed = parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"c":{"a":{"a":null}}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["b"][1]["a"], 2);
}

// `data` repeats `id` directly and `other` repeats `k` deeper, in an object inside an array.
// Either way the whole top-level member goes, not just the repeated key. `kept` has an `a` inside
// an `a`, which is no repeat, so it stays.
TEST(StrictJsonTest, EnvelopeLeavesOutOnlyTheMemberThatNamesAKeyTwice) {
  const auto parsed = parse_envelope(
      R"({"type":"t","data":{"id":"a","id":"b"},"other":{"x":[{"k":1,"k":2}]},"kept":{"a":{"a":1}}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"type":"t","kept":{"a":{"a":1}}})"));

  // A repeat among the top-level keys themselves is not left out like a member: the whole text is
  // refused, as is the cut-off text below.
  const auto doubled_type = parse_envelope(R"({"type":"a","type":"b","data":{}})");
  EXPECT_FALSE(doubled_type.has_value());
  EXPECT_FALSE(parse_envelope(R"({"type":"a",)").has_value());
}

// Covers empty input, an unclosed object, a missing value, a trailing comma, and a second value
// after a complete one.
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
// gtest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of FaultCase.
// Failures then show the row's name instead of a raw dump of the object.
void PrintTo(const FaultCase& row, std::ostream* out) {
  *out << row.name;
}

// 29 characters long, and the byte positions expected in the table below rest on that length. The
// test looks for a piece from each side of the dot, so a new value needs new pieces and new
// positions.
constexpr std::string_view kSecret = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0";

class ErrorTexts : public testing::TestWithParam<FaultCase> {};

// Both entry points must fail with exactly the same text. The substring checks add something to
// the equality: they catch a row whose expected text itself holds part of the input.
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

// Bytes count from 1. `{"token":` takes 9 bytes, so an unquoted value starts at byte 10. With an
// opening quote the secret fills bytes 11 to 39, and the fault after it, or the end of the text,
// falls on byte 40. In MissingComma the closing quote is byte 40, the space 41, and the string
// `"next"` ends at 47, where the error points. `{"pin":` takes 7 bytes, so the 13-byte number ends
// at 20.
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
  // nested(2) gives `[[]]` and nested(2, "1") gives `[[1]]`; a depth of 0 leaves just `inner`.
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Every reader of outside input, each given a value nested to a depth it must take and one
// level deeper. `make(depth)` builds an input in which arrays and objects reach `depth`;
// `decode` tells whether the reader took it, and if not, why, where the reader says.
struct DepthCase {
  std::string name;
  // Must give exactly `depth` levels, counting the outermost array or object. Makers that wrap
  // nested(depth - 1) in an object need a depth of at least 1, because the unsigned subtraction
  // would wrap at 0.
  std::function<std::string(std::size_t depth)> make;
  // No value means the reader took the text; a value is the reason it refused.
  std::function<std::optional<std::string>(const std::string& text)> refusal;
  // The 64 is spelled out here, apart from kMaxDepth, so the two have to agree.
  std::string reason = "JSON nested deeper than 64 levels";  // part of the refusal
};
void PrintTo(const DepthCase& row, std::ostream* out) {
  *out << row.name;
}

class DepthLimit : public testing::TestWithParam<DepthCase> {};

// Checks both sides of the boundary: a limit one too low fails on the first call, one too high on
// the second. The first call also shows that nothing else in the row's input causes a refusal.
TEST_P(DepthLimit, TakesSixtyFourLevelsAndRefusesSixtyFive) {
  const auto at_limit = GetParam().refusal(GetParam().make(kMaxDepth));
  EXPECT_FALSE(at_limit.has_value()) << *at_limit;
  const auto beyond = GetParam().refusal(GetParam().make(kMaxDepth + 1));
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(beyond.has_value());
  EXPECT_THAT(*beyond, testing::HasSubstr(GetParam().reason));
}

// Brings the readers' error types down to text: a string as it is, an Error through its `text`,
// anything else through to_string. `if constexpr` drops the branches not taken, so an error type
// has to support only its own branch.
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

// The engine functions take an engine rather than text, so the text is served as a reply by a fake
// engine made anew for each call. The routes spell out the image and container names passed to the
// calls below them; change both together.
std::optional<std::string> engine_refusal(const std::string& reply, bool pull) {
  testkit::FakeEngine engine;
  if (pull) {
    // The pull endpoint streams JSON progress messages, so the reply is given as one finished
    // line.
    engine.on("POST /images/create?fromImage=img&tag=", {.body = reply + "\n"});
    return refusal_of(testkit::run_task(deploy::engine_api::create_image(engine, "img", {})));
  }
  engine.on("GET /containers/p1/json", {.body = reply});
  return refusal_of(testkit::run_task(deploy::engine_api::inspect_container(engine, "p1")));
}

// Where an object wraps the arrays, it is level 1 and nested(depth - 1) supplies the rest: for 64,
// one object and 63 arrays. The other fields fill in what the reader expects, so that depth is the
// only difference between the accepted and the refused input.
const DepthCase kDepthCases[] = {
    {"Parse", [](std::size_t depth) { return nested(depth); },
     [](const std::string& text) { return refusal_of(parse(text)); }},
    {"Envelope", [](std::size_t depth) { return nested(depth); },
     [](const std::string& text) { return refusal_of(parse_envelope(text)); }},
    {"ObjectsCountAsArraysDo",
     [](std::size_t depth) {
       // For depth 2 this builds `{"a":{"a":1}}`; the innermost number adds no level.
       std::string text;
       for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
       text += "1";
       return text + std::string(depth, '}');
     },
     [](const std::string& text) { return refusal_of(parse(text)); }},
    {"AuthenticationReply",
     [](std::size_t depth) {
       // The channel object reaches only level 2, so `extra` sets the deepest point.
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
       // decode returns a Request either way and records a failure in `malformed`, so that member
       // decides the outcome.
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
  // The outer object and the arrays make 300,001 levels. Both entry points must refuse the whole
  // text: parse_envelope may not leave out the deep `data` and carry on, as it does for a member
  // with a repeated key.
  const auto text = R"({"type":"deploy:advise","data":)" + nested(300'000) + "}";
  const auto parsed = parse(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "JSON nested deeper than 64 levels");
  const auto envelope = parse_envelope(text);
  ASSERT_FALSE(envelope.has_value());
  EXPECT_EQ(envelope.error().kind, ErrorKind::TooDeep);
}

// One field read from a record: what the reader gave, written as JSON so that every accessor's
// result compares the same way, or the error.
struct FieldCase {
  std::string name;
  std::string record;  // the JSON object read, at path "top"
  // Calls the accessor under test and passes its result through as_json.
  std::function<Field<json>(const Record&)> read;
  // Either the value as JSON or the exact FieldError.
  Field<json> expected;
};
void PrintTo(const FieldCase& row, std::ostream* out) {
  *out << row.name;
}

// The path is given in full instead of being built from the key, so a row states its expectation
// independently of the code that joins paths.
FieldError missing(std::string key, std::string path, FieldType expected) {
  return {.kind = FieldErrorKind::Missing,
          .key = std::move(key),
          .path = std::move(path),
          .expected = expected};
}
FieldError wrong_type(std::string key, std::string path, FieldType expected) {
  return {.kind = FieldErrorKind::WrongType,
          .key = std::move(key),
          .path = std::move(path),
          .expected = expected};
}

// Each accessor's result as JSON; an absent optional is written as the string "(none)", which
// no case below has as a value.
template <typename T>
Field<json> as_json(const Field<T>& field) {
  if (!field) return tl::unexpected(field.error());
  // T is a pointer here, so it takes two dereferences, one for the Field and one for the pointer.
  // Comparing the pointers themselves would say nothing about the contents.
  if constexpr (std::is_same_v<T, const json*>) {
    return **field;
  } else if constexpr (std::is_same_v<T, Record>) {
    return json{{"path", field->path}, {"value", field->value}};
  } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                       std::is_same_v<T, std::optional<bool>>) {
    // Tests the inner optional, not the value in it: an optional<bool> holding false passes on to
    // the next line and is written as false.
    if (!*field) return json("(none)");
    return json(**field);
  } else {
    // Parentheses matter: with braces, nlohmann's json can wrap the value in a one-element array.
    return json(*field);
  }
}

// These lambdas all read the key `k`, so a row picks the accessor and its record decides the
// outcome.
const auto kString = [](const Record& r) { return as_json(r.string("k")); };
const auto kBoolean = [](const Record& r) { return as_json(r.boolean("k")); };
const auto kArray = [](const Record& r) { return as_json(r.array("k")); };
const auto kRecord = [](const Record& r) { return as_json(r.record("k")); };
const auto kOptionalString = [](const Record& r) { return as_json(r.optional_string("k")); };
const auto kOptionalBoolean = [](const Record& r) { return as_json(r.optional_boolean("k")); };
// Two records down from "top": the errors carry the whole path.
const auto kNestedString = [](const Record& r) {
  // and_then skips the later steps once one fails, so the first error comes through unchanged. The
  // Records made on the way are temporaries that live until the whole expression ends, by which
  // time as_json has written the result.
  return as_json(r.record("a")
                     .and_then([](const Record& a) { return a.record("b"); })
                     .and_then([](const Record& b) { return b.string("k"); }));
};

// Serves the failure message only; the error kind and wanted type appear as their enum numbers.
std::string shown(const Field<json>& field) {
  if (field) return "read " + field->dump();
  const auto& error = field.error();
  return fmt::format("error {} at `{}` (key `{}`, wanted type {})", static_cast<int>(error.kind),
                     error.path, error.key, static_cast<int>(error.expected));
}

class RecordFields : public testing::TestWithParam<FieldCase> {};

// The parse has to succeed first, so that a mismatch points at the accessor and not at the row's
// JSON. `value` stays alive for as long as `top` and what is read from it are in use.
TEST_P(RecordFields, ReadTheFieldOrSayWhatIsWrongAndWhere) {
  const auto value = parse(GetParam().record);
  ASSERT_TRUE(value.has_value()) << value.error();
  const Record top{*value, "top"};
  const auto read = GetParam().read(top);
  EXPECT_EQ(read, GetParam().expected)
      << shown(read) << " instead of " << shown(GetParam().expected);
}

// Null separates the two families: a required accessor reports the wrong type, an optional one
// reports absence. A present value of another type, even 0, is an error for both. Nothing is
// converted, so neither "true" in quotes nor 1 is a boolean. Keys match by case, so `K` does not
// supply `k`. In NestedRecordNotAnObject the read fails at `b`, and the key and path stop there.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordFields,
    testing::Values(
        FieldCase{"String", R"({"k":"v","x":1})", kString, json("v")},
        FieldCase{"EmptyString", R"({"k":""})", kString, json("")},
        FieldCase{"StringMissing", R"({"K":"v"})", kString,
                  tl::unexpected(missing("k", "top.k", FieldType::String))},
        FieldCase{"StringGivenNull", R"({"k":null})", kString,
                  tl::unexpected(wrong_type("k", "top.k", FieldType::String))},
        FieldCase{"StringGivenNumber", R"({"k":1})", kString,
                  tl::unexpected(wrong_type("k", "top.k", FieldType::String))},
        FieldCase{"StringGivenBoolean", R"({"k":true})", kString,
                  tl::unexpected(wrong_type("k", "top.k", FieldType::String))},
        FieldCase{"Boolean", R"({"k":false})", kBoolean, json(false)},
        FieldCase{"BooleanGivenString", R"({"k":"true"})", kBoolean,
                  tl::unexpected(wrong_type("k", "top.k", FieldType::Boolean))},
        FieldCase{"BooleanGivenNumber", R"({"k":1})", kBoolean,
                  tl::unexpected(wrong_type("k", "top.k", FieldType::Boolean))},
        FieldCase{"BooleanMissing", R"({})", kBoolean,
                  tl::unexpected(missing("k", "top.k", FieldType::Boolean))},
        FieldCase{"Array", R"({"k":[1,"a"]})", kArray, json::parse(R"([1,"a"])")},
        FieldCase{"ArrayGivenObject", R"({"k":{}})", kArray,
                  tl::unexpected(wrong_type("k", "top.k", FieldType::Array))},
        FieldCase{"ArrayMissing", R"({})", kArray,
                  tl::unexpected(missing("k", "top.k", FieldType::Array))},
        FieldCase{"RecordKeepsItsPath", R"({"k":{"a":1}})", kRecord,
                  json::parse(R"({"path":"top.k","value":{"a":1}})")},
        FieldCase{"RecordGivenArray", R"({"k":[]})", kRecord,
                  tl::unexpected(wrong_type("k", "top.k", FieldType::Object))},
        FieldCase{"RecordGivenNull", R"({"k":null})", kRecord,
                  tl::unexpected(wrong_type("k", "top.k", FieldType::Object))},
        FieldCase{"RecordMissing", R"({})", kRecord,
                  tl::unexpected(missing("k", "top.k", FieldType::Object))},
        FieldCase{"OptionalString", R"({"k":"v"})", kOptionalString, json("v")},
        FieldCase{"OptionalStringAbsent", R"({})", kOptionalString, json("(none)")},
        FieldCase{"OptionalStringNull", R"({"k":null})", kOptionalString, json("(none)")},
        FieldCase{"OptionalStringGivenNumber", R"({"k":0})", kOptionalString,
                  tl::unexpected(wrong_type("k", "top.k", FieldType::String))},
        FieldCase{"OptionalBoolean", R"({"k":true})", kOptionalBoolean, json(true)},
        FieldCase{"OptionalBooleanAbsent", R"({})", kOptionalBoolean, json("(none)")},
        FieldCase{"OptionalBooleanNull", R"({"k":null})", kOptionalBoolean, json("(none)")},
        FieldCase{"OptionalBooleanGivenString", R"({"k":"false"})", kOptionalBoolean,
                  tl::unexpected(wrong_type("k", "top.k", FieldType::Boolean))},
        FieldCase{"NestedString", R"({"a":{"b":{"k":"deep"}}})", kNestedString, json("deep")},
        FieldCase{"NestedStringMissing", R"({"a":{"b":{}}})", kNestedString,
                  tl::unexpected(missing("k", "top.a.b.k", FieldType::String))},
        FieldCase{"NestedRecordNotAnObject", R"({"a":{"b":"x"}})", kNestedString,
                  tl::unexpected(wrong_type("b", "top.a.b", FieldType::Object))}),
    [](const testing::TestParamInfo<FieldCase>& row) { return row.param.name; });

// With an empty base path the key stands alone, without a dot before it. One level down the dot
// appears: `registry` and `host` give `registry.host`.
TEST(StrictJsonTest, PathsStartAtTheTopRecordWithoutALeadingDot) {
  const auto value = parse(R"({"registry":{}})");
  ASSERT_TRUE(value.has_value());
  const Record top{*value, ""};
  EXPECT_EQ(top.path_of("buildId"), "buildId");
  const auto registry = top.record("registry");
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(registry->path, "registry");
  // The record is empty, so this read must fail, which is what makes calling error() valid.
  EXPECT_EQ(registry->string("host").error().path, "registry.host");
}

// The path stays out of the text: an error at `registry.host` reads "missing field `host`". The
// wanted type shows only in the wrong-type texts, where an Array is called a list.
TEST(StrictJsonTest, FieldErrorTextNamesTheKeyAloneAndTheTypeWanted) {
  const struct {
    FieldError error;
    std::string_view text;
  } cases[] = {
      {missing("host", "registry.host", FieldType::String), "missing field `host`"},
      {missing("programs", "programs", FieldType::Array), "missing field `programs`"},
      {wrong_type("token", "a.token", FieldType::String), "field `token` is not a string"},
      {wrong_type("hardRealtime", "hardRealtime", FieldType::Boolean),
       "field `hardRealtime` is not a boolean"},
      {wrong_type("channelType", "channelType", FieldType::Object),
       "field `channelType` is not an object"},
      {wrong_type("programs", "programs", FieldType::Array), "field `programs` is not a list"},
  };
  for (const auto& row : cases) EXPECT_EQ(to_string(row.error), row.text);
}

}  // namespace
}  // namespace vendari::parts::text::strict_json
