#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "parts/constants.hpp"

namespace vendari::parts::logging {

// The logger of one module, named after its namespace ("vendari::parts::config"): the name is
// the record's target. Every module logger writes to the same outputs at the same level.
std::shared_ptr<spdlog::logger> module_logger(std::string_view target);

// Sets the level of every module logger, present and future.
void set_level(constants::LogLevel level);

// Adds an output to every module logger, formatted as the agent's log line:
// "2024-05-01T12:34:56Z [Zorvane Agent] INFO: message".
void add_output(const spdlog::sink_ptr& output);
// The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
void remove_output(const spdlog::sink_ptr& output);

// The start-up step: the given level, lines on standard error.
void install(constants::LogLevel level);

std::unique_ptr<spdlog::formatter> make_formatter();

// `text` made safe to put into a log line when a peer chose it (a program identifier, an archive
// entry's name, a container name): control characters become visible escapes, so that a line
// break or a terminal escape sequence in it cannot forge or hide lines. \r, \n and \t keep
// their usual letters; other control characters below 0x80 and DEL become \xNN, the C1 controls
// U+0080 to U+009F become \u0080 to \u009F, and bytes that are not UTF-8 become \xNN. Other
// text, UTF-8 beyond ASCII and the backslash included, stays as it is.
std::string printable(std::string_view text);

}  // namespace vendari::parts::logging
