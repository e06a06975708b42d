#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vendari::parts::text::rfc3339 {

// A UTC instant to the nanosecond. Whole seconds and the fraction are kept apart because a
// single 64-bit nanosecond count ends in 2262, while RFC 3339 writes every year up to 9999.
struct Instant {
  std::chrono::sys_seconds seconds;      // since the Unix epoch; before 1970 it is negative
  std::chrono::nanoseconds subsecond{};  // always in [0, 1 s), also before 1970

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Reads exactly one RFC 3339 date-time, "2024-06-10T14:00:00.5+02:00": a "T" between date and
// time, up to nine fractional digits, and "Z" or a numeric offset ("-00:00" included). Lower-case
// "t" and "z", which the RFC allows, are accepted; anything else (a space as separator, a missing
// offset, a tenth fractional digit, surrounding blanks, an impossible date) is refused. A leap
// second (":60") is accepted only at 23:59 UTC and counts as the first second of the next day.
std::optional<Instant> parse(std::string_view text);

// The instant as one nanosecond count since the Unix epoch; absent when the count does not fit
// in std::int64_t (before 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z).
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> to_sys_nanoseconds(
    const Instant& instant);

// How `format` writes the fraction of a second.
enum class Fraction {
  None,           // whole seconds: the fraction is dropped, not rounded
  GroupsOfThree,  // milli-, micro- or nanoseconds, the fewest that hold it; none for a whole second
  Nanoseconds,    // always nine digits
};

// How `format` writes UTC.
enum class Offset {
  Z,         // "Z"
  PlusZero,  // "+00:00"
};

struct FormatOptions {
  Fraction fraction = Fraction::None;
  Offset offset = Offset::Z;
};

// "2024-06-10T12:00:00Z", or with the options "2024-06-10T12:00:00.500+00:00": always in UTC,
// with a "T" and the upper-case letters. RFC 3339 writes the years 0000 to 9999 only; an instant
// outside them gives a text `parse` refuses.
std::string format(const Instant& instant, FormatOptions options = {});
std::string format(std::chrono::system_clock::time_point time, FormatOptions options = {});

}  // namespace vendari::parts::text::rfc3339
