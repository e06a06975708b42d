/*
 * Checks strict Base64 decoding, both Base64 encodings, and three views of UTF-8: an error text
 * with position, the length of the first sequence, and a lossy repair. Tables of named rows feed
 * the parameterized tests for decoding and error texts; the rest loop over their cases or compare
 * directly. Ill-formed input is written as raw byte escapes so that the exact bytes under test are
 * visible.
 */
#include "parts/text/encoding.hpp"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vendari::parts::text::encoding {
namespace {

struct Base64Case {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string text;
  std::optional<std::string> decoded;  // absent: must be refused
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the bytes of the struct.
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
    // The streamed value is evaluated only when the expectation fails, which is just when there is
    // a decoded text to show.
    EXPECT_FALSE(result.has_value()) << "decoded to " << *result;
    if (!result) {
      EXPECT_FALSE(result.error().empty());
    }
  }
}

// Leftover bits must be zero. In "e30=" the last symbol 0 is 52, binary 110100, and its two spare
// bits are 00; in "e31=" the symbol 1 is 53 and leaves 01, so the text is refused. "YR==" has four
// spare bits, and R, which is 17, leaves 0001.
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
  // The fixed seed gives the same bytes on every run. Lengths 0 to 63 cover each remainder modulo
  // 3, hence texts with no, one and two pads.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 64; ++length) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    const auto text = encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    // A refusal turns into a marker text, so it shows up as a mismatch rather than an access to a
    // missing value.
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
  std::string error;  // empty for well-formed text
};
void PrintTo(const Utf8Case& row, std::ostream* out) {
  *out << row.name;
}

class Utf8Check : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Check, AcceptsOnlyWellFormedTextAndSaysWhereItBreaks) {
  EXPECT_EQ(utf8_error(GetParam().bytes), GetParam().error);
}

// The byte count in an error covers the longest start that could still have become valid. In e2 82
// followed by z that is two bytes; in e0 80 it is one, because e0 needs a second byte of at least
// a0. A sequence that the end of the text cuts off is called incomplete and has no count.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Check,
    testing::Values(
        Utf8Case{"Ascii", "plain", ""}, Utf8Case{"TwoBytes", "Z\xc3\xbcrich", ""},
        Utf8Case{"ThreeBytes", "\xe2\x82\xac", ""}, Utf8Case{"FourBytes", "\xf0\x9f\x98\x80", ""},
        Utf8Case{"LoneContinuation", "\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"Truncated", "\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
        Utf8Case{"TruncatedAfterText", "ab\xf0\x9f\x98",
                 "incomplete utf-8 byte sequence from index 2"},
        Utf8Case{"CutShortByAPlainCharacter", "a\xe2\x82z",
                 "invalid utf-8 sequence of 2 bytes from index 1"},
        Utf8Case{"Overlong", "\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"OverlongThreeBytes", "\xe0\x80\xaf",
                 "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"Surrogate", "\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"BeyondUnicode", "\xf4\x90\x80\x80",
                 "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"Latin1", "Z\xfcrich", "invalid utf-8 sequence of 1 bytes from index 1"}),
    [](const testing::TestParamInfo<Utf8Case>& row) { return row.param.name; });

// The first sequence only, at each edge of the ranges RFC 3629 allows.
TEST(Utf8SequenceLength, CountsTheWellFormedSequenceAtTheStartOrGivesZero) {
  // Zero stands both for empty input and for an ill-formed start, so a caller has to tell these
  // apart by itself. Bytes after the first sequence do not matter: "a" followed by a two-byte
  // character gives 1.
  const struct {
    std::string_view bytes;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {"a\xc3\xbc", 1},
      {"\x7f", 1},
      {"\x80", 0},
      {"\xc1\xbf", 0},  // overlong
      {"\xc2\x80", 2},
      {"\xdf\xbf", 2},
      {"\xc3(", 0},
      {"\xe0\x9f\xbf", 0},  // overlong
      {"\xe0\xa0\x80", 3},
      {"\xe2\x82\xac"
       "x",
       3},
      {"\xe2\x82", 0},  // cut short by the end
      {"\xed\x9f\xbf", 3},
      {"\xed\xa0\x80", 0},  // surrogate
      {"\xef\xbf\xbf", 3},
      {"\xf0\x8f\xbf\xbf", 0},  // overlong
      {"\xf0\x90\x80\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xff", 0},
  };
  for (const auto& row : cases) {
    std::string shown;
    // Where char is signed, bytes from 0x80 up are negative and would print with a minus sign
    // without the cast.
    for (const char c : row.bytes) shown += fmt::format("{:02x} ", static_cast<unsigned char>(c));
    EXPECT_EQ(utf8_sequence_length(row.bytes), row.length) << shown;
  }
}

TEST(Utf8Lossy, ReplacesEachIllFormedSequenceAndKeepsTheRest) {
  EXPECT_EQ(to_utf8_lossy("Z\xc3\xbcrich"), "Z\xc3\xbcrich");
  EXPECT_EQ(to_utf8_lossy("Z\xfcrich"), "Z\xef\xbf\xbdrich");
  // A sequence cut short by a plain character loses only its own bytes.
  EXPECT_EQ(to_utf8_lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");
  // Three marks for three bytes: c0 can never start a sequence, and af and 80 are continuations
  // with nothing before them. The two bytes f0 9f below are one unfinished sequence and give one
  // mark.
  EXPECT_EQ(to_utf8_lossy("\xc0\xaf\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(to_utf8_lossy("end\xf0\x9f"), "end\xef\xbf\xbd");
}

}  // namespace
}  // namespace vendari::parts::text::encoding
