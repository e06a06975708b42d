#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// HTTP's Date header in its one preferred form (IMF-fixdate), "Sun, 06 Nov 1994 08:49:37 GMT":
// what every current server sends, and what the device's clock is compared with.
namespace vendari::parts::text::http_date {

// Exactly one IMF-fixdate: the day's and the month's three-letter names in their usual case, two
// digits for the day, four for the year, "GMT". The day's name is not checked against the date.
// The obsolete forms (RFC 850, asctime), surrounding blanks and impossible dates are refused; a
// leap second (":60") counts as the first second of the next minute.
std::optional<std::chrono::sys_seconds> parse(std::string_view text);

// The IMF-fixdate of `time`, truncated to the second; years 0000 to 9999 only.
std::string format(std::chrono::sys_seconds time);

}  // namespace vendari::parts::text::http_date
