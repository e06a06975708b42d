#pragma once
#include <filesystem>
#include <string>

#include "parts/net.hpp"
#include "parts/runtime.hpp"

// The programs' stored log positions as the channels change them: a late channel freezes its
// program's position, an answer from the cloud unfreezes it, and a line that did not go out moves
// it back. The files are read and written on the blocking pool given, never on the caller's
// thread; the caller is resumed on its own executor once the file work is done.
namespace vendari::channel_manager::positions {

// Freezes (true) or unfreezes the program's stored log position. The file is rewritten only when
// the value changes: the cloud answers every line, and rewriting (and flushing) the file for
// each answer would wear out the device's storage and hold up the sweep. A file that cannot be
// read counts as a new record; one that cannot be written is logged.
net::awaitable<void> set_refresh_tailing(parts::runtime::BlockingExecutor blocking,
                                         std::filesystem::path positions_dir,
                                         std::string program_id, bool frozen);

// Moves the program's position to one minute before `log_time` (RFC 3339), the time of a line
// that did not go out, and unfreezes it (see parts/log_positions).
net::awaitable<void> update_log_position(parts::runtime::BlockingExecutor blocking,
                                         std::filesystem::path positions_dir,
                                         std::string program_id, std::string log_time);

}  // namespace vendari::channel_manager::positions
