/*
 * Checks parsing and writing of the fixed HTTP date form, with whole seconds since the Unix epoch
 * as the value in between. Reading is strict about layout, letter case and ranges but does not
 * compare the weekday with the date, whereas writing derives the weekday.
 */
#include "parts/text/http_date.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vendari::parts::text::http_date {
namespace {

using std::chrono::sys_seconds;

TEST(HttpDateTest, ReadsTheFixedForm) {
  struct Case {
    std::string text;
    std::int64_t seconds;  // since the Unix epoch
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      // A leap second is the next minute's first second.
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      // The day's name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse(row.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->time_since_epoch().count(), row.seconds);
  }
}

TEST(HttpDateTest, RefusesEveryOtherForm) {
  // Each text breaks one rule or uses another date form. Second 61 is refused although 60 is read
  // as a leap second, and a blank at either end is enough to refuse.
  for (const std::string text : {
           "",
           "Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850
           "Sun Nov  6 08:49:37 1994",        // asctime
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           " Sun, 06 Nov 1994 08:49:37 GMT",
           "sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 31 Nov 1994 08:49:37 GMT",  // no such day
           "Sun, 29 Feb 2023 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:61 GMT",
           "Sun, 06 Nov 19x4 08:49:37 GMT",
           "Sun, 06 Nov 1994 08-49-37 GMT",
       }) {
    EXPECT_FALSE(parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(HttpDateTest, WritesWhatItReads) {
  // The outer years are the limits of a four-digit field. The weekdays must be right here, since
  // the writer computes them from the date.
  for (const std::string text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Thu, 01 Jan 1970 00:00:00 GMT",
        "Fri, 31 Dec 9999 23:59:59 GMT", "Sat, 01 Jan 0000 00:00:00 GMT"}) {
    const auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(format(*parsed), text);
  }
  // Before 1970 the day still starts at midnight.
  EXPECT_EQ(format(sys_seconds(std::chrono::seconds(-1))), "Wed, 31 Dec 1969 23:59:59 GMT");
}

}  // namespace
}  // namespace vendari::parts::text::http_date
