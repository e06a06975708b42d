#include "parts/logging.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/log_capture.hpp"
#include "testkit/scoped_env.hpp"

namespace vendari::parts::logging {
namespace {

using constants::LogLevel;
using testing::ElementsAre;
using testing::MatchesRegex;

class LoggingTest : public testing::Test {
 protected:
  ~LoggingTest() override { set_level(LogLevel::Info); }
  testkit::LogCapture capture_;
};

TEST_F(LoggingTest, LineHasUtcTimeFixedTextCapitalLevelAndMessage) {
  set_level(LogLevel::Trace);
  const auto logger = module_logger("vendari::test::format");
  logger->error("e {}", 1);
  logger->warn("w");
  logger->info("Agent version {}", "1.0.17");
  logger->debug("d");
  logger->trace("t");
  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
  EXPECT_THAT(
      capture_.lines(),
      ElementsAre(MatchesRegex(time + " \\[Zorvane Agent\\] ERROR: e 1\n"),
                  MatchesRegex(time + " \\[Zorvane Agent\\] WARN: w\n"),
                  MatchesRegex(time + " \\[Zorvane Agent\\] INFO: Agent version 1\\.0\\.17\n"),
                  MatchesRegex(time + " \\[Zorvane Agent\\] DEBUG: d\n"),
                  MatchesRegex(time + " \\[Zorvane Agent\\] TRACE: t\n")));
}

TEST_F(LoggingTest, TimeIsUtc) {
  const testkit::ScopedEnv tz("TZ", "Pacific/Chatham", ::tzset);  // +12:45 or +13:45
  const auto before = std::chrono::system_clock::now();
  module_logger("vendari::test::utc")->info("now");
  const auto line = capture_.lines().at(0);
  std::tm parsed{};
  ASSERT_NE(::strptime(line.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed), nullptr) << line;
  const auto logged = std::chrono::system_clock::from_time_t(::timegm(&parsed));
  EXPECT_LE(std::chrono::abs(logged - before), std::chrono::seconds(5)) << line;
}

// The time stamp alone, from records of known times: UTC to the whole second, the fraction
// dropped rather than rounded up.
TEST(LogLineTime, IsTheRecordsUtcTimeToTheWholeSecond) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  const struct {
    system_clock::time_point time;
    std::string_view stamp;
  } cases[] = {
      {sys_days{2024y / 5 / 1} + 12h + 34min + 56s + 999ms, "2024-05-01T12:34:56Z"},
      {sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 1ns, "1999-12-31T23:59:59Z"},
      {sys_days{2024y / 2 / 29}, "2024-02-29T00:00:00Z"},
  };
  const auto formatter = make_formatter();
  for (const auto& row : cases) {
    const spdlog::details::log_msg record(row.time, spdlog::source_loc{}, "vendari::test::time",
                                          spdlog::level::warn, "message");
    spdlog::memory_buf_t line;
    formatter->format(record, line);
    EXPECT_EQ(std::string(line.data(), line.size()),
              std::string(row.stamp) + " [Zorvane Agent] WARN: message\n");
  }
}

struct LevelTableCase {
  std::string name;
  LogLevel level;
  std::vector<std::string> shown;
};
void PrintTo(const LevelTableCase& row, std::ostream* out) {
  *out << row.name;
}

class LevelTable : public testing::TestWithParam<LevelTableCase> {};

TEST_P(LevelTable, ShowsTheLevelAndEverythingMoreSevere) {
  testkit::LogCapture capture;
  set_level(GetParam().level);
  // A logger made before the level was set follows it too.
  const auto logger = module_logger("vendari::test::levels");
  logger->error("error");
  logger->warn("warn");
  logger->info("info");
  logger->debug("debug");
  logger->trace("trace");
  std::vector<std::string> shown;
  for (const auto& line : capture.lines()) {
    const auto start = line.find(": ") + 2;
    shown.push_back(line.substr(start, line.size() - start - 1));
  }
  EXPECT_EQ(shown, GetParam().shown);
  set_level(LogLevel::Info);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelTable,
    testing::Values(LevelTableCase{"Error", LogLevel::Error, {"error"}},
                    LevelTableCase{"Warn", LogLevel::Warn, {"error", "warn"}},
                    LevelTableCase{"Info", LogLevel::Info, {"error", "warn", "info"}},
                    LevelTableCase{"Debug", LogLevel::Debug, {"error", "warn", "info", "debug"}},
                    LevelTableCase{
                        "Trace", LogLevel::Trace, {"error", "warn", "info", "debug", "trace"}}),
    [](const testing::TestParamInfo<LevelTableCase>& row) { return row.param.name; });

TEST_F(LoggingTest, EachRecordCarriesItsModuleAsTargetWithoutPrintingIt) {
  module_logger("vendari::parts::config")->info("one");
  module_logger("vendari::parts::cc")->info("two");
  module_logger("vendari::parts::config")->info("three");
  const auto records = capture_.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].target, "vendari::parts::config");
  EXPECT_EQ(records[1].target, "vendari::parts::cc");
  EXPECT_EQ(records[2].target, "vendari::parts::config");
  for (const auto& record : records) EXPECT_EQ(record.line.find("vendari::"), std::string::npos);
}

struct PrintableCase {
  std::string name;
  std::string text;
  std::string shown;
};
void PrintTo(const PrintableCase& row, std::ostream* out) {
  *out << row.name;
}

class Printable : public testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, EscapesControlCharactersAndKeepsTheRest) {
  EXPECT_EQ(printable(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    LoggingTest, Printable,
    testing::Values(
        PrintableCase{"OrdinaryNameUnchanged", "my-program_2.0", "my-program_2.0"},
        PrintableCase{"SpacesQuotesAndBackslashUnchanged", R"(a b 'c' "d" e\f)",
                      R"(a b 'c' "d" e\f)"},
        PrintableCase{"Utf8Unchanged", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6",
                      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
        PrintableCase{"ForgedLine", "p1\r\n2024-05-01T00:00:00Z [Zorvane Agent] INFO: fake",
                      R"(p1\r\n2024-05-01T00:00:00Z [Zorvane Agent] INFO: fake)"},
        PrintableCase{"Tab", "a\tb", R"(a\tb)"},
        PrintableCase{"TerminalEscape", "\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
        PrintableCase{"NulAndDel", std::string("a\0b\x7f", 4), R"(a\x00b\x7f)"},
        PrintableCase{"C1Controls",
                      "\xc2\x85x\xc2\x9b"
                      "1m\xc2\x80",
                      R"(\u0085x\u009b1m\u0080)"},
        PrintableCase{"FirstCharacterAfterC1Unchanged", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        PrintableCase{"RawEightBitCsiIsNotUtf8",
                      "\x9b"
                      "31m",
                      R"(\x9b31m)"},
        PrintableCase{"BrokenSequences", "\xc3(\xe2\x82\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80",
                      R"(\xc3(\xe2\x82\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80)"},
        PrintableCase{"TruncatedAtTheEnd", "ok\xe2\x82", R"(ok\xe2\x82)"},
        PrintableCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<PrintableCase>& row) { return row.param.name; });

TEST_F(LoggingTest, AnEscapedNameKeepsARecordOnOneLine) {
  module_logger("vendari::test::printable")
      ->info("Attempting to start program '{}'.", printable("p1\nERROR: forged"));
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              testing::EndsWith("INFO: Attempting to start program 'p1\\nERROR: forged'.\n"));
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
}

}  // namespace
}  // namespace vendari::parts::logging
