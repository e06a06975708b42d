/*
 * Maps an environment variable's text to a log level and keeps the first answer for the life of
 * the process.
 */
#include "parts/constants.hpp"

#include <cstdlib>
#include <string>

namespace vendari::parts::constants {

LogLevel log_level_from(std::optional<std::string_view> value) {
  if (!value) return LogLevel::Info;
  if (*value == "error") return LogLevel::Error;
  if (*value == "warn") return LogLevel::Warn;
  if (*value == "info") return LogLevel::Info;
  if (*value == "debug") return LogLevel::Debug;
  if (*value == "trace") return LogLevel::Trace;
  return LogLevel::Info;
}

LogLevel log_filter_level() {
  static const LogLevel level = [] {
    // getenv needs a terminated string, which a string_view does not promise. The temporary may
    // die here, since the result points into the environment.
    const char* value = std::getenv(std::string(kLogLevelVariable).c_str());
    return log_level_from(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return level;
}

}  // namespace vendari::parts::constants
