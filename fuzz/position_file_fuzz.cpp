// A program's log-position file, as a crash, a full disk or an older agent may have left it: a
// file that loads saves and loads back the same, and each stored position splits log lines
// exactly at its microsecond, whichever side of 1970 it lies.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/support.hpp"
#include "parts/log_positions.hpp"
#include "parts/text/rfc3339.hpp"

namespace log_positions = vendari::parts::log_positions;
namespace rfc3339 = vendari::parts::text::rfc3339;
using vendari::fuzz::require;

namespace {

// Has to match the name of the `p.json` written for each input, as `load` is given this name and
// the directory.
constexpr std::string_view kProgram = "p";

// A stored position, a signed count of microseconds with an optional "+", as an instant.
std::optional<rfc3339::Instant> instant_of(std::string_view position) {
  // `std::from_chars` takes a leading minus but no plus, so the plus is cut off first.
  if (position.starts_with('+')) position.remove_prefix(1);
  std::int64_t microseconds = 0;
  const auto [end, error] =
      std::from_chars(position.data(), position.data() + position.size(), microseconds);
  // Empty text and counts beyond 64 bits set `error`; the comparison with `end` refuses trailing
  // text, such as "12x".
  if (error != std::errc() || end != position.data() + position.size()) return std::nullopt;
  const auto count = std::chrono::microseconds(microseconds);
  // Rounding down keeps the subsecond part from going negative before 1970: -1 microsecond becomes
  // second -1 and 999999 microseconds, where truncation would give second 0 and -1.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(count);
  return rfc3339::Instant{std::chrono::sys_seconds(seconds), count - seconds};
}

// Moves whole seconds out of the subsecond part after adding: .999999999 plus 1 ns carries one
// second and leaves 0.
rfc3339::Instant plus(rfc3339::Instant instant, std::chrono::nanoseconds step) {
  instant.subsecond += step;
  const auto carried = std::chrono::floor<std::chrono::seconds>(instant.subsecond);
  instant.seconds += carried;
  instant.subsecond -= carried;
  return instant;
}

// Timestamps are compared as text. With the sizes equal, looking up the entries of one side in the
// other is enough.
bool same(const log_positions::LogPositions& one, const log_positions::LogPositions& other) {
  if (one.refresh_tailing != other.refresh_tailing) return false;
  if (one.last_position.size() != other.last_position.size()) return false;
  for (const auto& [program, data] : one.last_position) {
    const auto found = other.last_position.find(program);
    if (found == other.last_position.end() || found->second.timestamp != data.timestamp) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One directory serves the whole process; each input overwrites the file in it.
  static const vendari::fuzz::ScratchDirectory scratch("positions");
  const auto& dir = scratch.path();
  // The stream is a temporary, so the file is flushed and closed before `load` opens it.
  std::ofstream(dir / "p.json", std::ios::binary | std::ios::trunc)
      << vendari::fuzz::as_text(data, size);

  const auto loaded = log_positions::LogPositions::load(dir, kProgram);
  if (!loaded) return 0;
  require(loaded->save(dir, kProgram).has_value(), "a record that loads can be saved");
  const auto reloaded = log_positions::LogPositions::load(dir, kProgram);
  require(reloaded && same(*loaded, *reloaded), "a saved record loads back the same");

  for (const auto& [program, position] : loaded->last_position) {
    const auto stored = instant_of(position.timestamp);
    require(stored.has_value(), "a loaded position is a count of microseconds");
    const auto at = vendari::fuzz::canonical_rfc3339(*stored);
    const auto just_after =
        vendari::fuzz::canonical_rfc3339(plus(*stored, std::chrono::nanoseconds(1)));
    // A 64-bit count of microseconds reaches about 292,000 years either side of 1970, far beyond
    // the four-digit years of RFC 3339, so some positions have no line time to test with.
    if (!at || !just_after) continue;
    require(!log_positions::is_log_after_last_timestamp(*at, position.timestamp),
            "a line stamped at the position is not after it");
    // One nanosecond is finer than the stored unit: a comparison that cut the line's time to
    // microseconds would find both equal and fail here.
    require(log_positions::is_log_after_last_timestamp(*just_after, position.timestamp),
            "a line a nanosecond after the position is after it");
  }

  // A line a minute after a stored position moves the program's position back onto it.
  const auto first = loaded->last_position.begin();
  if (first == loaded->last_position.end()) return 0;
  // Needs no check before it is dereferenced, as the loop above has required every stored position
  // to parse. Only the entry's time is used; the update goes under `kProgram` whatever the entry's
  // key.
  const auto stored = instant_of(first->second.timestamp);
  const auto line_time = vendari::fuzz::canonical_rfc3339(plus(*stored, std::chrono::seconds(60)));
  if (!line_time) return 0;
  log_positions::update_log_position(dir, kProgram, *line_time);
  const auto updated = log_positions::LogPositions::load(dir, kProgram);
  require(updated.has_value() && !updated->refresh_tailing, "an update unfreezes the position");
  const auto moved = updated->get_timestamp(kProgram);
  // Compared as instants, since "+5" and "5" are the same position written differently. A stored 0
  // gives a line at 00:01:00, which must lead back to 0.
  require(moved && instant_of(*moved) == stored,
          "the position a minute before the line is the stored one");
  return 0;
}
