/*
 * Gives each `ErrorCode` its code and its message through two separate switches, and joins the two
 * into the lines shown to users and logs. It also turns a caught exception into text and ends the
 * process on a fatal error. A new kind needs a case in both switches.
 */
#include "parts/errors.hpp"

#include <cstdlib>

#include "parts/logging.hpp"

namespace vendari::parts::errors {

// The numbers have gaps and cannot be computed from the enumerator's position: the first kind is
// 10002, the second 10004.
std::string_view code(ErrorCode kind) {
  switch (kind) {
    case ErrorCode::UnknownAuthenticationError:
      return "ZRV-E10002";
    case ErrorCode::OperatingSystemNotCompatible:
      return "ZRV-E10004";
    case ErrorCode::OperatingSystemNotDetected:
      return "ZRV-E10005";
    case ErrorCode::ConfigMalformedOrMissing:
      return "ZRV-E10007";
    case ErrorCode::ConfigMissingAgentId:
      return "ZRV-E10008";
    case ErrorCode::ConfigMissingAgentSecret:
      return "ZRV-E10009";
    case ErrorCode::CannotNotifyLocalState:
      return "ZRV-E10011";
    case ErrorCode::WireguardDownFailed:
      return "ZRV-E10012";
    case ErrorCode::WireguardUpFailed:
      return "ZRV-E10013";
    case ErrorCode::WireguardInterfaceCheckFailed:
      return "ZRV-E10014";
    case ErrorCode::WireguardConfigRequestFailed:
      return "ZRV-E10015";
  }
  // Reached only by a value without a case above; `message` has a matching fallback.
  return "ZRV-E00000";
}

// The views point at string literals, so they stay valid for the whole run. The `fmt` formatter of
// `ErrorCode` prints this text too, so a change here shows wherever a kind is formatted.
std::string_view message(ErrorCode kind) {
  switch (kind) {
    case ErrorCode::UnknownAuthenticationError:
      return "Unhandled/unknown authentication error.";
    case ErrorCode::OperatingSystemNotCompatible:
      return "The operating system is compatible to run the binary but not compatible to proceed "
             "with Zorvane.";
    case ErrorCode::OperatingSystemNotDetected:
      return "Could not detect the operating system.";
    case ErrorCode::ConfigMalformedOrMissing:
      return "The configuration YAML file is malformed or missing.";
    case ErrorCode::ConfigMissingAgentId:
      return "The configuration YAML file is missing the agent ID key.";
    case ErrorCode::ConfigMissingAgentSecret:
      return "The configuration YAML file is missing the Agent secret key.";
    case ErrorCode::CannotNotifyLocalState:
      return "Cannot notify the server of the local system state.";
    case ErrorCode::WireguardDownFailed:
      return "Could not bring down the Wireguard interface.";
    case ErrorCode::WireguardUpFailed:
      return "Could not bring up the Wireguard interface.";
    case ErrorCode::WireguardInterfaceCheckFailed:
      return "Could not check if the interface in question existed.";
    case ErrorCode::WireguardConfigRequestFailed:
      return "Could not make successful API request to get latest Wireguard config.";
  }
  return "Unknown error.";
}

std::string error_line(ErrorCode kind) {
  return error_line(kind, message(kind));
}

std::string error_line(ErrorCode kind, std::string_view detail) {
  return fmt::format("{} - {}", code(kind), detail);
}

// `thrown` must hold an exception; rethrowing a null pointer is undefined behavior.
std::string exception_text(const std::exception_ptr& thrown) {
  // An `exception_ptr` cannot be looked into, so it is thrown again and caught by type. The text
  // is copied into the returned string, since `what()` points into the exception.
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    // For a thrown value not derived from `std::exception`, such as an int.
    return "unknown exception";
  }
}

void fatal_error(std::string_view text) {
  // Error is the lowest level the agent can be set to, so this line is always written.
  const auto& logger = logging::module_logger("vendari::parts::errors");
  logger->error("Error: {}", text);
  // Has to come before `_Exit`, which runs no destructors or exit handlers that could write out a
  // buffered line.
  logger->flush();
  // Unlike `std::exit`, this does not destroy static objects that other threads may still be
  // using.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace vendari::parts::errors
