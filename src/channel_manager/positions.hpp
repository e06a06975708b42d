#pragma once
#include <filesystem>
#include <string>

// The programs' stored log positions as the channels change them: a late channel freezes its
// program's position, an answer from the cloud unfreezes it.
namespace vendari::channel_manager::positions {

// Freezes (true) or unfreezes the program's stored log position. The file is rewritten only when
// the value changes: the cloud answers every line, and rewriting (and flushing) the file for
// each answer would wear out the device's storage and hold up the sweep. A file that cannot be
// read counts as a new record; one that cannot be written is logged. Blocks on the file for a
// moment, without suspending.
void set_refresh_tailing(const std::filesystem::path& positions_dir, const std::string& program_id,
                         bool frozen);

}  // namespace vendari::channel_manager::positions
