#pragma once
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vendari::parts::errors {

// The agent's well-known failures. Each kind has one code and one message; the text form of a
// kind is its message alone.
enum class ErrorCode {
  UnknownAuthenticationError,
  OperatingSystemNotCompatible,
  OperatingSystemNotDetected,
  ConfigMalformedOrMissing,
  ConfigMissingAgentId,
  ConfigMissingAgentSecret,
  CannotNotifyLocalState,
  WireguardDownFailed,
  WireguardUpFailed,
  WireguardInterfaceCheckFailed,
  WireguardConfigRequestFailed,
};

// "ZRV-E" and five digits.
std::string_view code(ErrorCode kind);
std::string_view message(ErrorCode kind);
// "ZRV-E10007 - The configuration YAML file is malformed or missing."
std::string error_line(ErrorCode kind);
// The code with words of the caller's own in the place of the message:
// "ZRV-E10007 - Could not serialize updated config".
std::string error_line(ErrorCode kind, std::string_view detail);

// What a caught exception says: its `what()`, or "unknown exception" when it is not a
// std::exception.
std::string exception_text(const std::exception_ptr& thrown);

// Logs "Error: {text}" at error level and ends the process at once with exit status 1. Other
// tasks are cut off where they stand; nothing but the log line is flushed.
[[noreturn]] void fatal_error(std::string_view text);

}  // namespace vendari::parts::errors

template <>
struct fmt::formatter<vendari::parts::errors::ErrorCode> : fmt::formatter<std::string_view> {
  auto format(vendari::parts::errors::ErrorCode kind, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vendari::parts::errors::message(kind), ctx);
  }
};
