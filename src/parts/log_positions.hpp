#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

namespace vendari::parts::log_positions {

// One stored position.
struct LogPositionData {
  std::string timestamp;  // microseconds since the Unix epoch, UTC, as signed decimal text
};

// How far one program's container log has been handed on, kept in "{program id}.json" inside
// the positions directory. Nothing is held in memory between calls: every user loads the file,
// changes it and saves it, and the last save wins. A default-constructed record is the new one:
// no position, not frozen.
struct LogPositions {
  // Keyed by program identifier; in practice only the file's own program.
  std::unordered_map<std::string, LogPositionData> last_position;
  // True while the program's log channel leaves pings unanswered: the position then stays
  // where it was before the channel went quiet, so a restarted tailing resends from there.
  bool refresh_tailing = false;

  // The program's record. A missing file is created at once holding a new record. A file that
  // cannot be read or is malformed (including a timestamp that is not a usable position) is an
  // error, logged here; callers continue with a new record.
  static tl::expected<LogPositions, std::string> load(const std::filesystem::path& positions_dir,
                                                      std::string_view program_id);

  // Replaces the program's file with this record. Readers see the old file or the new one,
  // never a partial one. Creates a missing directory (mode 0750); the file ends up with 0640.
  tl::expected<void, std::string> save(const std::filesystem::path& positions_dir,
                                       std::string_view program_id) const;

  std::optional<std::string> get_timestamp(std::string_view program_id) const;
};

// Whether a log line stamped `log_time` (RFC 3339) comes strictly after `stored_position` (a
// `timestamp` value), to the nanosecond. Anything unreadable on either side gives false.
bool is_log_after_last_timestamp(std::string_view log_time, std::string_view stored_position);

// One read-modify-write of the program's file: loads the record (a new one when it cannot be
// loaded), lets `change` alter it and saves it when `change` returns true. Every other
// read-modify-write of the same file in this process waits meanwhile, so two users that change
// different fields (the tailing its position, the channel its freeze) never lose each other's
// change. Blocks on the file: run it on the blocking pool. Gives the save's outcome; nothing
// saved is success.
tl::expected<void, std::string> modify_log_positions(
    const std::filesystem::path& positions_dir, std::string_view program_id,
    const std::function<bool(LogPositions&)>& change);

// Moves the program's position to one minute before `log_time` (RFC 3339) and unfreezes it.
// Never fails to its caller: an unreadable time leaves the file alone, and failures are logged.
// Blocks on the file for a moment, without suspending.
void update_log_position(const std::filesystem::path& positions_dir, std::string_view program_id,
                         std::string_view log_time);

// Like `update_log_position`, but a frozen record (`refresh_tailing`) keeps its position: the
// check and the move are one read-modify-write. Whether the position moved.
bool advance_log_position(const std::filesystem::path& positions_dir, std::string_view program_id,
                          std::string_view log_time);

}  // namespace vendari::parts::log_positions
