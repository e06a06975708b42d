#pragma once
#include <optional>
#include <string_view>

namespace vendari::parts::constants {

inline constexpr std::string_view kAgentVersion = "1.0.17";
inline constexpr std::string_view kLogLevelVariable = "LOG_FILTER_LEVEL";

// Ordered from the fewest records to the most; there is no level that switches logging off.
enum class LogLevel { Error, Warn, Info, Debug, Trace };

// Exact lower-case names only; anything else, or nothing, is Info.
LogLevel log_level_from(std::optional<std::string_view> value);

// Read from the environment once, on first use.
LogLevel log_filter_level();

}  // namespace vendari::parts::constants
