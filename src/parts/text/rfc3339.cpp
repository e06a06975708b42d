/*
 * Reads RFC 3339 timestamps into UTC instants and writes instants back as text. A cursor consumes
 * the text field by field, so the first mismatch ends the parse; the date and clock ranges are
 * checked once the whole text has been read, and the offset is then subtracted to reach UTC.
 * Seconds and fraction stay separate from parsing to formatting, with the fraction counting
 * forward from the whole second, also before 1970.
 */
#include "parts/text/rfc3339.hpp"

#include <cstddef>
#include <limits>

#include <fmt/format.h>

namespace vendari::parts::text::rfc3339 {
namespace {

// Reads the text left to right; every step either consumes what it expects or fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `count` ASCII digits as a number.
  std::optional<int> digits(std::size_t count) {
    // `position_` never passes the end, so this unsigned subtraction cannot wrap.
    if (text_.size() - position_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[position_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    // Moves only after every digit has passed; a failed read leaves the position where it was.
    position_ += count;
    return value;
  }

  bool take(char expected) { return take_any(expected, expected); }

  bool take_any(char one, char other) {
    if (position_ == text_.size()) return false;
    if (text_[position_] != one && text_[position_] != other) return false;
    ++position_;
    return true;
  }

  std::optional<char> peek() const {
    if (position_ == text_.size()) return std::nullopt;
    return text_[position_];
  }

  // One to nine digits after the decimal point, as nanoseconds.
  std::optional<std::chrono::nanoseconds> fraction() {
    std::int64_t value = 0;
    std::size_t count = 0;
    while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
      // A tenth digit is refused rather than rounded away, which also keeps `value` below 10^9.
      if (++count > 9) return std::nullopt;
      value = value * 10 + (text_[position_] - '0');
      ++position_;
    }
    if (count == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" reads as 5 with a count of 1, and eight more factors of ten make
    // 500,000,000.
    for (; count < 9; ++count) value *= 10;
    return std::chrono::nanoseconds(value);
  }

  bool at_end() const { return position_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

std::optional<Instant> parse(std::string_view text) {
  using std::chrono::minutes;
  using std::chrono::seconds;

  Reader reader(text);
  const auto year = reader.digits(4);
  if (!year || !reader.take('-')) return std::nullopt;
  const auto month = reader.digits(2);
  if (!month || !reader.take('-')) return std::nullopt;
  const auto day = reader.digits(2);
  if (!day || !reader.take_any('T', 't')) return std::nullopt;
  const auto hour = reader.digits(2);
  if (!hour || !reader.take(':')) return std::nullopt;
  const auto minute = reader.digits(2);
  if (!minute || !reader.take(':')) return std::nullopt;
  const auto second = reader.digits(2);
  if (!second) return std::nullopt;

  std::chrono::nanoseconds subsecond{};
  if (reader.take('.')) {
    const auto fraction = reader.fraction();
    if (!fraction) return std::nullopt;
    subsecond = *fraction;
  }

  minutes offset{};
  if (!reader.take_any('Z', 'z')) {
    const auto sign = reader.peek();
    // An absent character equals neither sign, so a text that stops before its offset fails here,
    // and `*sign` below has a value.
    if (sign != '+' && sign != '-') return std::nullopt;
    reader.take(*sign);
    const auto offset_hours = reader.digits(2);
    if (!offset_hours || !reader.take(':')) return std::nullopt;
    const auto offset_minutes = reader.digits(2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    offset = minutes(*offset_hours * 60 + *offset_minutes);
    // A positive offset means local time is ahead of UTC, so the sign is kept as written and the
    // offset is subtracted at the end.
    if (sign == '-') offset = -offset;
  }
  if (!reader.at_end()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // These checks must come before the sums below, which would silently carry an hour of 24 or a
  // minute of 60 into the next unit.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  const minutes local_minute_of_day(*hour * 60 + *minute);
  if (*second == 60) {
    // Leap seconds are inserted after 23:59:59 UTC only, whatever offset the writer used.
    const auto utc_minute_of_day = (local_minute_of_day - offset).count();
    // Adding 1440 turns a negative remainder into a minute of the day: 05:29:60+05:30 gives 329 -
    // 330 = -1, then 1439, which is 23:59 UTC and passes.
    if ((utc_minute_of_day % 1440 + 1440) % 1440 != 1439) return std::nullopt;
  }

  // Unix time has no leap seconds, so ":60" lands on the next day's first second.
  const std::chrono::sys_seconds local_midnight{std::chrono::sys_days(date)};
  // 14:00 at +02:00 becomes 12:00 UTC. Offsets are whole minutes, so the fraction needs no
  // adjustment.
  return Instant{local_midnight + local_minute_of_day + seconds(*second) - offset, subsecond};
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> to_sys_nanoseconds(
    const Instant& instant) {
  std::int64_t seconds = instant.seconds.time_since_epoch().count();
  std::int64_t nanoseconds = instant.subsecond.count();
  // Before 1970 the two parts have opposite signs; give them the same sign first, or the
  // product alone could overflow although the sum fits (the earliest representable instant).
  if (seconds < 0 && nanoseconds > 0) {
    // -1 s and 900,000,000 ns, a tenth of a second before the epoch, become 0 s and -100,000,000
    // ns. Near the lower limit, -9223372037 s times 10^9 is out of range, while -9223372036 s
    // still fits.
    seconds += 1;
    nanoseconds -= 1'000'000'000;
  }
  std::int64_t whole = 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &whole) ||
      __builtin_add_overflow(whole, nanoseconds, &total)) {
    return std::nullopt;
  }
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(total));
}

std::string format(const Instant& instant, FormatOptions options) {
  using namespace std::chrono;
  // Floor, not truncation, keeps the time of day non-negative before 1970.
  const auto day = floor<days>(instant.seconds);
  const year_month_day date(day);
  const hh_mm_ss time(instant.seconds - day);
  const auto fraction = instant.subsecond.count();
  std::string fraction_text;
  switch (options.fraction) {
    case Fraction::None:
      break;
    case Fraction::GroupsOfThree:
      // Tries the coarsest unit first; the zero padding keeps the place value. 500,000,000 ns
      // gives ".500", 1,500,000 ns gives ".001500" and 1 ns gives ".000000001".
      if (fraction % 1'000'000 == 0) {
        if (fraction != 0) fraction_text = fmt::format(".{:03}", fraction / 1'000'000);
      } else if (fraction % 1'000 == 0) {
        fraction_text = fmt::format(".{:06}", fraction / 1'000);
      } else {
        fraction_text = fmt::format(".{:09}", fraction);
      }
      break;
    case Fraction::Nanoseconds:
      fraction_text = fmt::format(".{:09}", fraction);
      break;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     fraction_text, options.offset == Offset::Z ? "Z" : "+00:00");
}

std::string format(std::chrono::system_clock::time_point time, FormatOptions options) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // Because `seconds` was floored, this difference lies in [0, 1 s) as Instant requires;
  // truncating towards zero would make it negative before 1970.
  const auto subsecond = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds);
  return rfc3339::format(Instant{seconds, subsecond}, options);
}

}  // namespace vendari::parts::text::rfc3339
