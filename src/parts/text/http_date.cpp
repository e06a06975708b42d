/*
 * Turns an HTTP date into a time point in whole seconds and back, without using a locale. Parsing
 * first pins the length and the separators, so that each field can be read at a fixed offset, and
 * only then judges the values. Both directions share the name tables, whose order supplies the
 * numbers.
 */
#include "parts/text/http_date.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace vendari::parts::text::http_date {
namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The decimal number of `count` digits at `at`, or nothing when one of them is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // The caller must ensure that `at + count` stays inside `text`; parse does so by its length
  // check.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The comparison is exact, so "SUN" or "sun" is not found.
template <std::size_t N>
std::optional<unsigned> index_of(const std::array<std::string_view, N>& names,
                                 std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed places for the separators and the fields.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (!index_of(kDays, text.substr(0, 3))) return std::nullopt;
  const auto month = index_of(kMonths, text.substr(8, 3));
  const auto day = digits(text, 5, 2);
  const auto year = digits(text, 12, 4);
  const auto hour = digits(text, 17, 2);
  const auto minute = digits(text, 20, 2);
  const auto second = digits(text, 23, 2);
  if (!month || !day || !year || !hour || !minute || !second) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month + 1),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() knows month lengths and leap years: 29 Feb 2000 passes, 29 Feb 1900 does not.
  if (!date.ok()) return std::nullopt;
  // Plain addition carries a second of 60 onwards: 23:59:60 on 31 Dec becomes 00:00:00 on 1 Jan.
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

std::string format(std::chrono::sys_seconds time) {
  // Rounds towards the past, so one second before the epoch falls on 31 Dec 1969 with a clock of
  // 23:59:59, not a negative one.
  const auto day_start = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day_start);
  const std::chrono::hh_mm_ss clock(time - day_start);
  const std::chrono::weekday weekday(day_start);
  // c_encoding() numbers Sunday as 0, just as kDays does; months start at 1, hence the
  // subtraction.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday.c_encoding()],
                     static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

}  // namespace vendari::parts::text::http_date
