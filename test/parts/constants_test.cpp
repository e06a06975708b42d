/*
 * Checks how log_level_from maps an optional text to a LogLevel: the five lower-case names match
 * exactly, and the other values tried, no value among them, fall back to Info.
 */
#include "parts/constants.hpp"

#include <gtest/gtest.h>

namespace vendari::parts::constants {
namespace {

struct LevelCase {
  std::string name;
  // nullopt is kept apart from the empty text. The views point at string literals, which outlive
  // the table.
  std::optional<std::string_view> value;
  LogLevel expected;
};
// GoogleTest finds this through the type's namespace and prints the row's name, not its raw bytes.
void PrintTo(const LevelCase& row, std::ostream* out) {
  *out << row.name;
}

class LogLevelFromEnv : public testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelFromEnv, PicksTheLevel) {
  EXPECT_EQ(log_level_from(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogLevelFromEnv,
    testing::Values(
        LevelCase{"Error", "error", LogLevel::Error}, LevelCase{"Warn", "warn", LogLevel::Warn},
        LevelCase{"Info", "info", LogLevel::Info}, LevelCase{"Debug", "debug", LogLevel::Debug},
        LevelCase{"Trace", "trace", LogLevel::Trace},
        LevelCase{"CapitalsAreNotRecognised", "DEBUG", LogLevel::Info},
        LevelCase{"MixedCaseIsNotRecognised", "Info", LogLevel::Info},
        LevelCase{"NoWayToSwitchLoggingOff", "off", LogLevel::Info},
        LevelCase{"SurroundingSpaceIsNotTrimmed", " debug", LogLevel::Info},
        LevelCase{"NotUtf8", "\xff\xfe", LogLevel::Info}, LevelCase{"Empty", "", LogLevel::Info},
        LevelCase{"Unset", std::nullopt, LogLevel::Info}),
    [](const testing::TestParamInfo<LevelCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::parts::constants
