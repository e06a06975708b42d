/*
 * Checks that parse refuses an object naming a key twice at any depth, while parse_envelope gives
 * up only the top-level member in which that happens. Failures come back as a result without a
 * value, not as exceptions.
 */
#include "parts/strict_json.hpp"

#include <gtest/gtest.h>

namespace vendari::parts::strict_json {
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
  // Member other goes for a double two levels down; kept stays, because its two a keys sit in
  // different objects.
  const auto parsed = parse_envelope(
      R"({"type":"t","data":{"id":"a","id":"b"},"other":{"x":[{"k":1,"k":2}]},"kept":{"a":{"a":1}}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"type":"t","kept":{"a":{"a":1}}})"));

  // When the doubled key is itself a top-level one, the whole envelope is refused.
  const auto doubled_type = parse_envelope(R"({"type":"a","type":"b","data":{}})");
  EXPECT_FALSE(doubled_type.has_value());
  EXPECT_FALSE(parse_envelope(R"({"type":"a",)").has_value());
}

TEST(StrictJsonTest, SyntaxErrorsAreReported) {
  for (const std::string text : {"", "{", R"({"a":})", "[1,]", "{} {}"}) {
    EXPECT_FALSE(parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vendari::parts::strict_json
