/*
 * Checks the reading, comparing and writing of RFC 3339 timestamps. Parsing turns a text into an
 * instant made of whole UTC seconds and a separate fraction in nanoseconds, and formatting turns
 * such an instant back into text under options for the fraction and the offset. Keeping the two
 * parts separate lets years 0000 to 9999 fit, although a single 64-bit count of nanoseconds covers
 * far less; the conversion to that count is tested at its exact limits. Tables of named rows
 * supply the accepted, refused and formatted cases.
 */
#include "parts/text/rfc3339.hpp"

#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace vendari::parts::text::rfc3339 {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

struct AcceptedCase {
  std::string name;
  std::string text;
  std::int64_t seconds;  // since the Unix epoch
  // Counted forward from the whole second, from 0 to 999999999, even before 1970: a quarter second
  // past 23:59:59 on 31 December 1969 is second -1 with 250000000.
  std::int64_t subsecond_ns;
};
void PrintTo(const AcceptedCase& row, std::ostream* out) {
  *out << row.name;
}

class Rfc3339Accepts : public testing::TestWithParam<AcceptedCase> {};

// Both parts are compared, so an error in the fraction cannot hide behind a correct second.
TEST_P(Rfc3339Accepts, ReadsTheUtcInstant) {
  const auto parsed = parse(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << GetParam().text;
  EXPECT_EQ(parsed->seconds.time_since_epoch().count(), GetParam().seconds);
  EXPECT_EQ(parsed->subsecond.count(), GetParam().subsecond_ns);
}

// The offset is subtracted to reach UTC: 14:00 at +02:00 is 12:00, and 06:30 at -05:30 is 12:00
// too. It may move the date, as 23:00 on the 9th at -13:00 is noon on the 10th. A leap second is
// judged after that step: 05:29:60 at +05:30 is 23:59:60 UTC, which counts as the first second of
// the next day.
INSTANTIATE_TEST_SUITE_P(
    Texts, Rfc3339Accepts,
    testing::Values(
        AcceptedCase{"Epoch", "1970-01-01T00:00:00Z", 0, 0},
        AcceptedCase{"Utc", "2024-06-10T12:00:00Z", 1718020800, 0},
        AcceptedCase{"NineFractionDigits", "2024-06-10T12:00:00.123456789Z", 1718020800, 123456789},
        AcceptedCase{"OneFractionDigitIsTenths", "2024-06-10T12:00:00.1Z", 1718020800, 100000000},
        AcceptedCase{"FractionWithLeadingZeros", "2024-06-10T12:00:00.000000001Z", 1718020800, 1},
        AcceptedCase{"PositiveOffset", "2024-06-10T14:00:00.5+02:00", 1718020800, 500000000},
        AcceptedCase{"NegativeOffset", "2024-06-10T06:30:00-05:30", 1718020800, 0},
        AcceptedCase{"NegativeOffsetIntoNextDay", "2024-06-09T23:00:00-13:00", 1718020800, 0},
        AcceptedCase{"OffsetIntoPreviousDay", "2024-06-11T01:00:00+13:00", 1718020800, 0},
        AcceptedCase{"UnknownLocalOffset", "2024-06-10T12:00:00-00:00", 1718020800, 0},
        AcceptedCase{"LowerCaseSeparatorAndZulu", "2024-06-10t12:00:00z", 1718020800, 0},
        AcceptedCase{"LeapDay", "2024-02-29T00:00:00Z", 1709164800, 0},
        AcceptedCase{"LeapDayOfACenturyDivisibleBy400", "2000-02-29T00:00:00Z", 951782400, 0},
        AcceptedCase{"BeforeTheEpochTheFractionStaysPositive", "1969-12-31T23:59:59.25Z", -1,
                     250000000},
        AcceptedCase{"FirstYear", "0000-01-01T00:00:00Z", -62167219200, 0},
        AcceptedCase{"LastInstant", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
        AcceptedCase{"BeyondTheNanosecondCount", "2300-01-01T00:00:00Z", 10413792000, 0},
        AcceptedCase{"LeapSecondIsTheNextDaysFirstSecond", "2016-12-31T23:59:60.5Z", 1483228800,
                     500000000},
        AcceptedCase{"LeapSecondWrittenWithAnOffset", "2017-01-01T05:29:60+05:30", 1483228800, 0}),
    [](const testing::TestParamInfo<AcceptedCase>& row) { return row.param.name; });

struct RefusedCase {
  std::string name;
  std::string text;
};
void PrintTo(const RefusedCase& row, std::ostream* out) {
  *out << row.name;
}

class Rfc3339Refuses : public testing::TestWithParam<RefusedCase> {};

// Only the absence of a value is checked, so a row here does not say which rule refused its text.
TEST_P(Rfc3339Refuses, GivesNothing) {
  EXPECT_FALSE(parse(GetParam().text).has_value());
}

// The texts stay close to valid ones, so that each row tests one rule. 23:59:60 at +01:00 is
// 22:59:60 UTC and therefore no leap second, though the local clock shows midnight. The last row
// passes its length of 21, twenty characters and the NUL, because a string built from the literal
// alone would end before the NUL and be valid.
INSTANTIATE_TEST_SUITE_P(
    Texts, Rfc3339Refuses,
    testing::Values(RefusedCase{"Empty", ""}, RefusedCase{"Words", "not-a-time"},
                    RefusedCase{"DateOnly", "2024-06-10"},
                    RefusedCase{"NoOffset", "2024-06-10T12:00:00"},
                    RefusedCase{"NoOffsetWithFraction", "2024-06-10T12:00:00.5"},
                    RefusedCase{"SpaceAsSeparator", "2024-06-10 12:00:00Z"},
                    RefusedCase{"NoSeconds", "2024-06-10T12:00Z"},
                    RefusedCase{"EmptyFraction", "2024-06-10T12:00:00.Z"},
                    RefusedCase{"TenFractionDigits", "2024-06-10T12:00:00.1234567890Z"},
                    RefusedCase{"CommaAsDecimalMark", "2024-06-10T12:00:00,5Z"},
                    RefusedCase{"OneDigitMonth", "2024-6-10T12:00:00Z"},
                    RefusedCase{"FiveDigitYear", "12024-06-10T12:00:00Z"},
                    RefusedCase{"SignedYear", "+2024-06-10T12:00:00Z"},
                    RefusedCase{"MonthZero", "2024-00-10T12:00:00Z"},
                    RefusedCase{"MonthThirteen", "2024-13-10T12:00:00Z"},
                    RefusedCase{"DayZero", "2024-06-00T12:00:00Z"},
                    RefusedCase{"April31", "2024-04-31T12:00:00Z"},
                    RefusedCase{"February29InACommonYear", "2023-02-29T12:00:00Z"},
                    RefusedCase{"February29In1900", "1900-02-29T12:00:00Z"},
                    RefusedCase{"Hour24", "2024-06-10T24:00:00Z"},
                    RefusedCase{"Minute60", "2024-06-10T12:60:00Z"},
                    RefusedCase{"Second61", "2024-06-10T23:59:61Z"},
                    RefusedCase{"LeapSecondBeforeMidnightUtc", "2024-06-10T12:00:60Z"},
                    RefusedCase{"LeapSecondAtLocalMidnightOnly", "2016-12-31T23:59:60+01:00"},
                    RefusedCase{"OffsetHour24", "2024-06-10T12:00:00+24:00"},
                    RefusedCase{"OffsetMinute60", "2024-06-10T12:00:00+02:60"},
                    RefusedCase{"OffsetWithoutColon", "2024-06-10T12:00:00+0200"},
                    RefusedCase{"OffsetHoursOnly", "2024-06-10T12:00:00+02"},
                    RefusedCase{"NamedZone", "2024-06-10T12:00:00UTC"},
                    RefusedCase{"LeadingBlank", " 2024-06-10T12:00:00Z"},
                    RefusedCase{"TrailingBlank", "2024-06-10T12:00:00Z "},
                    RefusedCase{"TrailingLineBreak", "2024-06-10T12:00:00Z\n"},
                    RefusedCase{"TrailingText", "2024-06-10T12:00:00Zx"},
                    RefusedCase{"TextAfterOffset", "2024-06-10T12:00:00+02:00:00"},
                    RefusedCase{"EmbeddedNul", std::string("2024-06-10T12:00:00Z\0", 21)}),
    [](const testing::TestParamInfo<RefusedCase>& row) { return row.param.name; });

TEST(Rfc3339Test, InstantsOrderByUtcToTheNanosecond) {
  const auto noon = parse("2024-06-10T12:00:00Z");
  // Two results without a value would compare equal, so noon must hold one before the comparisons
  // below mean anything.
  ASSERT_TRUE(noon.has_value());
  EXPECT_EQ(parse("2024-06-10T14:00:00+02:00"), noon);
  EXPECT_GT(parse("2024-06-10T12:00:00.000000001Z"), noon);
  EXPECT_LT(parse("2024-06-10T11:59:59.999999999Z"), noon);
  // A later local time can be the earlier instant.
  EXPECT_LT(parse("2024-06-10T13:00:00+02:00"), noon);
  // The seconds decide first: -1 with 750000000 comes before 0 with 0, although its fraction is
  // larger.
  EXPECT_LT(parse("1969-12-31T23:59:59.75Z"), parse("1970-01-01T00:00:00Z"));
}

// The largest count is 9223372036 seconds and 854775807 nanoseconds, and one nanosecond more gives
// no value. The smallest is second -9223372037 plus 145224192 nanoseconds. Those seconds
// multiplied by a thousand million already lie below the 64-bit range and only the added fraction
// brings the sum back, so a conversion that multiplies first in 64 bits would overflow on a valid
// instant.
TEST(Rfc3339Test, NanosecondCountCoversExactlyTheRangeOfInt64) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Row {
    const char* text;
    // Absent when the instant parses but its count does not fit into 64 bits.
    std::optional<std::int64_t> expected;
  };
  // Half a second before the epoch is second -1 plus 500000000 nanoseconds, which gives
  // -500000000.
  for (const Row& row :
       {Row{"1970-01-01T00:00:01Z", 1'000'000'000}, Row{"1969-12-31T23:59:59.5Z", -500'000'000},
        Row{"2024-06-10T14:00:00.123456789+02:00", 1718020800123456789},
        Row{"2262-04-11T23:47:16.854775807Z", max},
        Row{"2262-04-11T23:47:16.854775808Z", std::nullopt},
        Row{"2300-01-01T00:00:00Z", std::nullopt}, Row{"1677-09-21T00:12:43.145224192Z", min},
        Row{"1677-09-21T00:12:43.145224191Z", std::nullopt},
        Row{"0000-01-01T00:00:00Z", std::nullopt}}) {
    const auto parsed = parse(row.text);
    ASSERT_TRUE(parsed.has_value()) << row.text;
    const auto count = to_sys_nanoseconds(*parsed);
    // Both sides must agree on having a value, and the test stops here if they do not, so the
    // expected count is dereferenced only when it exists.
    ASSERT_EQ(count.has_value(), row.expected.has_value()) << row.text;
    if (count) {
      EXPECT_EQ(count->time_since_epoch().count(), *row.expected) << row.text;
    }
  }
}

struct FormatCase {
  std::string name;
  std::int64_t seconds;  // since the Unix epoch
  std::int64_t subsecond_ns;
  // Belongs to the row because the same instant has several spellings, and the round trip must
  // write with the options that produced the text.
  FormatOptions options;
  std::string text;
};
void PrintTo(const FormatCase& row, std::ostream* out) {
  *out << row.name;
}

// The defaults leave the fraction out and write the offset as Z. The rows and the clock test rely
// on that, so a changed default would show up there.
constexpr FormatOptions kWholeSecondsZ{};
constexpr FormatOptions kWholeSecondsPlusZero{.offset = Offset::PlusZero};
// Groups of three write no digits for a zero fraction and otherwise three, six or nine, the fewest
// that keep the value exact.
constexpr FormatOptions kGroupsPlusZero{.fraction = Fraction::GroupsOfThree,
                                        .offset = Offset::PlusZero};
constexpr FormatOptions kGroupsZ{.fraction = Fraction::GroupsOfThree};
// Writes nine digits even when the fraction is zero, so texts have the same length whatever the
// fraction.
constexpr FormatOptions kNanosecondsZ{.fraction = Fraction::Nanoseconds};

// Both parameterized tests below run over each row of the table, so a new row has to hold for
// writing and for reading back.
class Rfc3339Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Rfc3339Formats, WritesTheInstantInUtc) {
  const Instant instant{sys_seconds(seconds(GetParam().seconds)),
                        nanoseconds(GetParam().subsecond_ns)};
  EXPECT_EQ(format(instant, GetParam().options), GetParam().text);
}

// What is written reads back as the same instant, whole seconds only when the fraction is left
// out; and the text, read and written again with the same options, is the same text.
TEST_P(Rfc3339Formats, RoundTripsThroughParse) {
  const auto parsed = parse(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << GetParam().text;
  EXPECT_EQ(parsed->seconds.time_since_epoch().count(), GetParam().seconds);
  // Without a written fraction the text reads back with 0 nanoseconds, whatever the row started
  // from.
  const bool fraction_written = GetParam().options.fraction != Fraction::None;
  EXPECT_EQ(parsed->subsecond.count(), fraction_written ? GetParam().subsecond_ns : 0);
  EXPECT_EQ(format(*parsed, GetParam().options), GetParam().text);
}

// A fraction that is left out is cut off, not rounded: 999999999 nanoseconds past noon still gives
// 12:00:00. In groups, 5000000 nanoseconds become .005 with the leading zeros kept, 120000000
// become .120 with the trailing zero kept, and a single nanosecond needs all nine digits. The
// first and last instants are the ends of the four-digit years.
INSTANTIATE_TEST_SUITE_P(
    Instants, Rfc3339Formats,
    testing::Values(
        FormatCase{"Epoch", 0, 0, kWholeSecondsZ, "1970-01-01T00:00:00Z"},
        FormatCase{"EveryFieldPadded", 981173106, 0, kWholeSecondsZ, "2001-02-03T04:05:06Z"},
        FormatCase{"WholeSecondsDropTheFraction", 1718020800, 999'999'999, kWholeSecondsZ,
                   "2024-06-10T12:00:00Z"},
        FormatCase{"PlusZeroOffset", 1718020800, 0, kWholeSecondsPlusZero,
                   "2024-06-10T12:00:00+00:00"},
        FormatCase{"GroupsNoneForAWholeSecond", 1718020800, 0, kGroupsPlusZero,
                   "2024-06-10T12:00:00+00:00"},
        FormatCase{"GroupsMilliseconds", 1718020800, 500'000'000, kGroupsPlusZero,
                   "2024-06-10T12:00:00.500+00:00"},
        FormatCase{"GroupsMillisecondsLeadingZeros", 1718020800, 5'000'000, kGroupsPlusZero,
                   "2024-06-10T12:00:00.005+00:00"},
        FormatCase{"GroupsMicroseconds", 1718020800, 123'456'000, kGroupsPlusZero,
                   "2024-06-10T12:00:00.123456+00:00"},
        FormatCase{"GroupsNanoseconds", 1718020800, 1, kGroupsPlusZero,
                   "2024-06-10T12:00:00.000000001+00:00"},
        FormatCase{"GroupsWithZ", 1718020800, 120'000'000, kGroupsZ, "2024-06-10T12:00:00.120Z"},
        FormatCase{"NanosecondsForAWholeSecond", 1718020800, 0, kNanosecondsZ,
                   "2024-06-10T12:00:00.000000000Z"},
        FormatCase{"Nanoseconds", 1718020800, 123'456'789, kNanosecondsZ,
                   "2024-06-10T12:00:00.123456789Z"},
        FormatCase{"BeforeTheEpoch", -1, 250'000'000, kGroupsZ, "1969-12-31T23:59:59.250Z"},
        FormatCase{"LastSecondOfALeapDay", 1709251199, 0, kWholeSecondsZ, "2024-02-29T23:59:59Z"},
        FormatCase{"FirstInstantRfc3339Writes", -62167219200, 0, kNanosecondsZ,
                   "0000-01-01T00:00:00.000000000Z"},
        FormatCase{"LastInstantRfc3339Writes", 253402300799, 999'999'999, kNanosecondsZ,
                   "9999-12-31T23:59:59.999999999Z"}),
    [](const testing::TestParamInfo<FormatCase>& row) { return row.param.name; });

// A clock's time before 1970 splits into the earlier whole second and a fraction counted forward
// from it, as `Instant` keeps them.
TEST(Rfc3339Test, FormatsAClockTimeLikeTheInstantItNames) {
  using std::chrono::system_clock;
  // Here -750 milliseconds become second -1 and 250 milliseconds. Rounding toward zero would give
  // second 0 and a negative fraction, which breaks the range that the instant's fraction keeps.
  const system_clock::time_point before_epoch{std::chrono::milliseconds(-750)};
  EXPECT_EQ(format(before_epoch, kGroupsZ), "1969-12-31T23:59:59.250Z");
  // This compiles only where the system clock counts nanoseconds or finer, as in libstdc++; a
  // coarser clock would need a cast and could not hold the last digits.
  const system_clock::time_point later{seconds(1718020800) + nanoseconds(123'456'789)};
  EXPECT_EQ(format(later, kGroupsPlusZero), "2024-06-10T12:00:00.123456789+00:00");
  // Called without options, the overload for clock times writes whole seconds with Z and drops the
  // fraction.
  EXPECT_EQ(format(later), "2024-06-10T12:00:00Z");
}

}  // namespace
}  // namespace vendari::parts::text::rfc3339
