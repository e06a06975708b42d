#include "parts/errors.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "parts/logging.hpp"

namespace vendari::parts::errors {
namespace {

struct LineCase {
  ErrorCode kind;
  std::string line;
};

// Codes and messages are part of the agent's interface: operators search logs for them.
TEST(ErrorCodeTest, EveryKindHasItsCodeAndMessage) {
  const std::vector<LineCase> cases = {
      {ErrorCode::UnknownAuthenticationError,
       "ZRV-E10002 - Unhandled/unknown authentication error."},
      {ErrorCode::OperatingSystemNotCompatible,
       "ZRV-E10004 - The operating system is compatible to run the binary but not compatible to "
       "proceed with Zorvane."},
      {ErrorCode::OperatingSystemNotDetected,
       "ZRV-E10005 - Could not detect the operating system."},
      {ErrorCode::ConfigMalformedOrMissing,
       "ZRV-E10007 - The configuration YAML file is malformed or missing."},
      {ErrorCode::ConfigMissingAgentId,
       "ZRV-E10008 - The configuration YAML file is missing the agent ID key."},
      {ErrorCode::ConfigMissingAgentSecret,
       "ZRV-E10009 - The configuration YAML file is missing the Agent secret key."},
      {ErrorCode::CannotNotifyLocalState,
       "ZRV-E10011 - Cannot notify the server of the local system state."},
      {ErrorCode::WireguardDownFailed,
       "ZRV-E10012 - Could not bring down the Wireguard interface."},
      {ErrorCode::WireguardUpFailed, "ZRV-E10013 - Could not bring up the Wireguard interface."},
      {ErrorCode::WireguardInterfaceCheckFailed,
       "ZRV-E10014 - Could not check if the interface in question existed."},
      {ErrorCode::WireguardConfigRequestFailed,
       "ZRV-E10015 - Could not make successful API request to get latest Wireguard config."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_line(c.kind), c.line);
    // The text form is the message alone, without the code.
    EXPECT_EQ(fmt::format("{}", c.kind), c.line.substr(std::string("ZRV-E10000 - ").size()));
  }
}

// A detail of the caller's own in the place of the message.
TEST(ErrorCodeTest, ALineWithADetailKeepsTheCode) {
  EXPECT_EQ(error_line(ErrorCode::ConfigMalformedOrMissing, "Could not serialize updated config"),
            "ZRV-E10007 - Could not serialize updated config");
}

// Whatever ends a task or a worker is named in the log: what a std::exception says (through its
// dynamic type), and fixed words for anything else.
TEST(ExceptionTextTest, GivesWhatTheExceptionSaysOrFixedWords) {
  const auto thrown = [](auto&& throw_it) {
    try {
      throw_it();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  EXPECT_EQ(exception_text(thrown([] { throw std::runtime_error("socket closed"); })),
            "socket closed");
  EXPECT_EQ(exception_text(thrown([] { throw std::out_of_range("index 7"); })), "index 7");
  EXPECT_EQ(exception_text(thrown([] { throw 42; })), "unknown exception");
  EXPECT_EQ(exception_text(thrown([] { throw std::string("text"); })), "unknown exception");
}

TEST(FatalErrorTest, LogsAtErrorLevelAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        logging::install(constants::LogLevel::Error);
        fatal_error("ZRV-E10007 - Could not serialize updated config");
      },
      testing::ExitedWithCode(1),
      "^[0-9T:-]+Z \\[Zorvane Agent\\] ERROR: Error: ZRV-E10007 - Could not serialize updated "
      "config\n$");
}

}  // namespace
}  // namespace vendari::parts::errors
