#include "parts/text/encoding.hpp"

#include <random>

#include <gtest/gtest.h>

namespace vendari::parts::text::encoding {
namespace {

struct Base64Case {
  std::string name;
  std::string text;
  std::optional<std::string> decoded;  // absent: must be refused
};
void PrintTo(const Base64Case& row, std::ostream* out) {
  *out << row.name;
}

class StrictBase64 : public testing::TestWithParam<Base64Case> {};

TEST_P(StrictBase64, DecodesOnlyCanonicalPaddedText) {
  const auto result = decode_base64(GetParam().text);
  if (GetParam().decoded) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *GetParam().decoded);
  } else {
    EXPECT_FALSE(result.has_value()) << "decoded to " << *result;
    if (!result) {
      EXPECT_FALSE(result.error().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictBase64,
    testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"TwoPads", "e30=", "{}"},
                    Base64Case{"OnePad", "eyJ9", "{\"}"}, Base64Case{"NoPadNeeded", "YWJj", "abc"},
                    Base64Case{"BothSpecialCharacters", "+/+/", "\xfb\xff\xbf"},
                    Base64Case{"MissingPadding", "e30", std::nullopt},
                    Base64Case{"UrlSafeAlphabet", "-_-_", std::nullopt},
                    Base64Case{"EmbeddedNewline", "YWJj\nZGVm", std::nullopt},
                    Base64Case{"TrailingNewline", "YWJj\n", std::nullopt},
                    Base64Case{"Space", "YW Jj", std::nullopt},
                    Base64Case{"PadInTheMiddle", "e30=e30=", std::nullopt},
                    Base64Case{"PadBeforeData", "e=30", std::nullopt},
                    Base64Case{"ThreePads", "e===", std::nullopt},
                    Base64Case{"LeftoverBitsSet", "e31=", std::nullopt},
                    Base64Case{"LeftoverBitsSetTwoPads", "YR==", std::nullopt}),
    [](const testing::TestParamInfo<Base64Case>& row) { return row.param.name; });

TEST(Base64Test, EncodingRoundTripsEveryLength) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 64; ++length) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    const auto text = encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(decode_base64(text).value_or("<refused>"), bytes) << text;
  }
  EXPECT_EQ(encode_base64("{\"type\":\"x\"}"), "eyJ0eXBlIjoieCJ9");
}

TEST(Base64Test, UrlSafeEncodingSwapsTheTwoSymbolsAndKeepsPadding) {
  // 0xfb 0xff encodes to "+/8=" in the standard alphabet.
  EXPECT_EQ(encode_base64url("\xfb\xff"), "-_8=");
  EXPECT_EQ(encode_base64url("{\"type\":\"x\"}"), "eyJ0eXBlIjoieCJ9");
}

struct Utf8Case {
  std::string name;
  std::string bytes;
  bool valid;
};
void PrintTo(const Utf8Case& row, std::ostream* out) {
  *out << row.name;
}

class Utf8Check : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Check, AcceptsOnlyWellFormedText) {
  EXPECT_EQ(utf8_error(GetParam().bytes).empty(), GetParam().valid) << utf8_error(GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Check,
                         testing::Values(Utf8Case{"Ascii", "plain", true},
                                         Utf8Case{"TwoBytes", "Z\xc3\xbcrich", true},
                                         Utf8Case{"ThreeBytes", "\xe2\x82\xac", true},
                                         Utf8Case{"FourBytes", "\xf0\x9f\x98\x80", true},
                                         Utf8Case{"LoneContinuation", "\x80", false},
                                         Utf8Case{"Truncated", "\xe2\x82", false},
                                         Utf8Case{"Overlong", "\xc0\xaf", false},
                                         Utf8Case{"OverlongThreeBytes", "\xe0\x80\xaf", false},
                                         Utf8Case{"Surrogate", "\xed\xa0\x80", false},
                                         Utf8Case{"BeyondUnicode", "\xf4\x90\x80\x80", false},
                                         Utf8Case{"Latin1", "Z\xfcrich", false}),
                         [](const testing::TestParamInfo<Utf8Case>& row) {
                           return row.param.name;
                         });

TEST(Utf8Lossy, ReplacesEachIllFormedSequenceAndKeepsTheRest) {
  EXPECT_EQ(to_utf8_lossy("Z\xc3\xbcrich"), "Z\xc3\xbcrich");
  EXPECT_EQ(to_utf8_lossy("Z\xfcrich"), "Z\xef\xbf\xbdrich");
  // A sequence cut short by a plain character loses only its own bytes.
  EXPECT_EQ(to_utf8_lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(to_utf8_lossy("\xc0\xaf\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(to_utf8_lossy("end\xf0\x9f"), "end\xef\xbf\xbd");
}

}  // namespace
}  // namespace vendari::parts::text::encoding
