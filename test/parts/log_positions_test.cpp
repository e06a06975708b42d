/*
 * Checks the store that keeps a log position per program in <program id>.json: a map from program
 * id to microseconds since 1970, held as decimal text, and the flag refresh_tailing, which freezes
 * the position. load and save move whole records, and modify_log_positions changes one in place.
 * update_log_position stores one minute before a line's time and clears the flag, while
 * advance_log_position leaves a frozen record alone. is_log_after_last_timestamp compares a line's
 * time with such a stored text. The tests look at file content, modes and captured log records,
 * since some failures show up nowhere else.
 */
#include "parts/log_positions.hpp"

#include <atomic>
#include <ostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/file_mode.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace vendari::parts::log_positions {
namespace {

using testkit::permissions_of;
using testkit::read_file;
using testkit::TempDir;

// The log target that logged() filters by, so that records of other modules cannot satisfy a
// check.
constexpr std::string_view kTarget = "vendari::parts::log_positions";
// 2024-06-10T12:00:00Z, in microseconds.
constexpr std::string_view kNoon = "1718020800000000";

// Lists files and directories at any depth, relative to `directory`, so that a stray or temporary
// file shows up in a comparison. The iterator throws when the directory does not exist, so create
// it before calling this.
std::set<std::string> names_in(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    names.insert(std::filesystem::relative(entry.path(), directory).string());
  }
  return names;
}

// True when some record at `level` from this module contains `text`.
bool logged(const testkit::LogCapture& log, spdlog::level::level_enum level,
            std::string_view text) {
  for (const auto& record : log.records()) {
    if (record.target == kTarget && record.level == level &&
        record.line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Some failures are logged at debug level, so the level is lowered for the duration of a test and
// set to Info afterwards. GoogleTest builds a new fixture for each test, which gives each its own
// directory and log capture.
class LogPositionsTest : public testing::Test {
 protected:
  LogPositionsTest() { logging::set_level(constants::LogLevel::Debug); }
  ~LogPositionsTest() override { logging::set_level(constants::LogLevel::Info); }

  std::filesystem::path file(std::string_view program_id) const {
    return positions_dir_ / (std::string(program_id) + ".json");
  }

  // Has to stay above positions_dir_: members are initialised in order of declaration, and the
  // path below is built from this one.
  TempDir root_;
  // Missing until the store creates it, as on a device's first run.
  std::filesystem::path positions_dir_ = root_.path() / "programs" / "log_positions";
  testkit::LogCapture log_;
};

TEST_F(LogPositionsTest, LoadingWithoutAFileCreatesTheDirectoryAndAnEmptyRecord) {
  // A permissive umask shows that the final modes are set, not left to chance.
  const mode_t old_umask = ::umask(0);
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which may
  // leave the test early.
  const auto loaded = LogPositions::load(positions_dir_, "p7");
  ::umask(old_umask);

  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->last_position.empty());
  EXPECT_FALSE(loaded->refresh_tailing);
  // Loading has written the empty record to disk and not merely returned it.
  EXPECT_EQ(read_file(file("p7")), R"({"last_position":{},"refresh_tailing":false})");
  // With the umask at 0, plain creation would typically leave 0777 for the directory and 0666 for
  // the file.
  EXPECT_EQ(permissions_of(positions_dir_), 0750u);
  EXPECT_EQ(permissions_of(file("p7")), 0640u);
}

TEST_F(LogPositionsTest, SaveWritesCompactJsonThatLoadsBack) {
  LogPositions record;
  record.last_position["p7"] = LogPositionData{std::string(kNoon)};
  record.refresh_tailing = true;
  ASSERT_TRUE(record.save(positions_dir_, "p7").has_value());

  // Compared as text, so key order and the lack of blanks count as part of the format.
  EXPECT_EQ(read_file(file("p7")),
            R"({"last_position":{"p7":{"timestamp":"1718020800000000"}},"refresh_tailing":true})");
  const auto loaded = LogPositions::load(positions_dir_, "p7");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->get_timestamp("p7"), std::string(kNoon));
  EXPECT_TRUE(loaded->refresh_tailing);
}

TEST_F(LogPositionsTest, EverySaveResetsTheFileModeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(LogPositions{}.save(positions_dir_, "p7").has_value());
  // Loosens the mode from outside; the next save has to bring back 0640 and not take over what it
  // finds.
  ASSERT_EQ(::chmod(file("p7").c_str(), 0666), 0);
  ASSERT_TRUE(LogPositions{}.save(positions_dir_, "p7").has_value());
  EXPECT_EQ(permissions_of(file("p7")), 0640u);
  // The listing is complete, so a temporary file left by either save would make the sets differ.
  EXPECT_EQ(names_in(positions_dir_), std::set<std::string>{"p7.json"});
}

// The mode 0750 is for a directory the store creates itself; one that is already there is left as
// it was found.
TEST_F(LogPositionsTest, AnExistingDirectoryKeepsItsMode) {
  std::filesystem::create_directories(positions_dir_);
  ASSERT_EQ(::chmod(positions_dir_.c_str(), 0700), 0);
  ASSERT_TRUE(LogPositions{}.save(positions_dir_, "p7").has_value());
  EXPECT_EQ(permissions_of(positions_dir_), 0700u);
}

// A record can hold entries of several programs. The lookup goes by key and gives nothing on a
// miss; it does not fall back to another entry.
TEST_F(LogPositionsTest, GetTimestampAnswersOnlyForItsOwnProgram) {
  LogPositions record;
  record.last_position["q1"] = LogPositionData{"42"};
  EXPECT_EQ(record.get_timestamp("p7"), std::nullopt);
  EXPECT_EQ(record.get_timestamp("q1"), "42");
}

TEST_F(LogPositionsTest, UnknownKeysAreSkipped) {
  root_.write("programs/log_positions/p7.json",
              R"({"version":2,"last_position":{"p7":{"timestamp":"+42","note":"x"}},)"
              R"("refresh_tailing":true,"extra":[1,{"a":null}]})");
  const auto loaded = LogPositions::load(positions_dir_, "p7");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The text comes back as stored, with its plus sign, and is not rewritten as "42".
  EXPECT_EQ(loaded->get_timestamp("p7"), "+42");
  EXPECT_TRUE(loaded->refresh_tailing);
}

struct BadFileCase {
  std::string name;
  std::string content;
};
void PrintTo(const BadFileCase& row, std::ostream* out) {
  *out << row.name;
}

// LogPositionsTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second testing::Test base.
class LogPositionsBadFile : public LogPositionsTest,
                            public testing::WithParamInterface<BadFileCase> {};

// Every caller falls back to a new record; the file must say why, and must not block updates.
TEST_P(LogPositionsBadFile, FailsToLoadWithAWarningAndTheNextUpdateReplacesIt) {
  const auto path = root_.write("programs/log_positions/p7.json", GetParam().content);

  const auto loaded = LogPositions::load(positions_dir_, "p7");
  EXPECT_FALSE(loaded.has_value());
  EXPECT_TRUE(logged(log_, spdlog::level::warn, path.string()));
  // Keeps the bad content on disk for inspection. It is the update below, not the load, that
  // replaces it.
  EXPECT_EQ(read_file(path), GetParam().content) << "loading must not overwrite the file";

  // One minute before 12:01:00 is 12:00:00, the value of kNoon. The new record holds just this
  // entry: nothing is salvaged from the bad file, not even usable entries of other programs.
  update_log_position(positions_dir_, "p7", "2024-06-10T12:01:00Z");
  EXPECT_EQ(read_file(path),
            R"({"last_position":{"p7":{"timestamp":"1718020800000000"}},"refresh_tailing":false})");
}

// Both top-level keys are required and a known key may not appear twice, although unknown keys are
// skipped elsewhere. A timestamp has to be a string holding a whole number that fits in 64 bits:
// 9223372036854775808 is one too many. Below zero it must be whole seconds, so "-1500" fails, not
// being a multiple of 1000000. One unusable entry rejects the whole record, even if it belongs to
// another program than the one being loaded.
INSTANTIATE_TEST_SUITE_P(
    Files, LogPositionsBadFile,
    testing::Values(
        BadFileCase{"Empty", ""}, BadFileCase{"Truncated", R"({"last_position":{"p7":{"timesta)"},
        BadFileCase{"NotJson", "last_position=42"},
        BadFileCase{"NotAnObject", R"(["last_position","refresh_tailing"])"},
        BadFileCase{"WithoutRefreshTailing", R"({"last_position":{}})"},
        BadFileCase{"WithoutLastPosition", R"({"refresh_tailing":false})"},
        BadFileCase{"LastPositionTwice",
                    R"({"last_position":{},"last_position":{},"refresh_tailing":false})"},
        BadFileCase{"TimestampTwice",
                    R"({"last_position":{"p7":{"timestamp":"1","timestamp":"2"}},)"
                    R"("refresh_tailing":false})"},
        BadFileCase{"WithoutTimestamp", R"({"last_position":{"p7":{}},"refresh_tailing":false})"},
        BadFileCase{"LastPositionNotAnObject", R"({"last_position":[],"refresh_tailing":false})"},
        BadFileCase{"PositionNotAnObject",
                    R"({"last_position":{"p7":"1718020800000000"},"refresh_tailing":false})"},
        BadFileCase{"TimestampANumber", R"({"last_position":{"p7":{"timestamp":1718020800000000}},)"
                                        R"("refresh_tailing":false})"},
        BadFileCase{"TimestampNotAnInteger",
                    R"({"last_position":{"p7":{"timestamp":"abc"}},"refresh_tailing":false})"},
        BadFileCase{
            "TimestampWithAFraction",
            R"({"last_position":{"p7":{"timestamp":"17180208.5"}},"refresh_tailing":false})"},
        BadFileCase{"TimestampBeyondInt64",
                    R"({"last_position":{"p7":{"timestamp":"9223372036854775808"}},)"
                    R"("refresh_tailing":false})"},
        BadFileCase{"TimestampWithBlanks",
                    R"({"last_position":{"p7":{"timestamp":" 42"}},"refresh_tailing":false})"},
        BadFileCase{"TimestampBefore1970NotAWholeSecond",
                    R"({"last_position":{"p7":{"timestamp":"-1500"}},"refresh_tailing":false})"},
        BadFileCase{"AnotherProgramsTimestampUnusable",
                    R"({"last_position":{"p7":{"timestamp":"1"},"q1":{"timestamp":"x"}},)"
                    R"("refresh_tailing":false})"},
        BadFileCase{"RefreshTailingAString", R"({"last_position":{},"refresh_tailing":"false"})"}),
    [](const testing::TestParamInfo<BadFileCase>& row) { return row.param.name; });

TEST_F(LogPositionsTest, SaveReportsWhatFailed) {
  // A plain file in place of a parent directory makes creation fail for any user, root included,
  // which a test based on permissions could not do.
  root_.write("programs", "a file where the directory should be");
  const auto saved = LogPositions{}.save(positions_dir_, "p7");
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find(positions_dir_.string()), std::string::npos) << saved.error();

  // This is not taken for a first run without a file: load fails and warns instead of returning an
  // empty record.
  const auto loaded = LogPositions::load(positions_dir_, "p7");
  EXPECT_FALSE(loaded.has_value());
  EXPECT_TRUE(logged(log_, spdlog::level::warn, file("p7").string()));
}

TEST_F(LogPositionsTest, IdentifiersThatCouldLeaveTheDirectoryAreRefused) {
  std::filesystem::create_directories(positions_dir_);
  // Taken from the root and not from positions_dir_, so that a file written one level up, as
  // "../escape" would do, is noticed.
  const auto before = names_in(root_.path());
  // The last identifier is built with an explicit length of 7, which keeps the NUL byte inside the
  // string. A check that stopped at the NUL would see a harmless "p7".
  for (const std::string& program_id :
       {std::string(), std::string("."), std::string(".."), std::string("../escape"),
        std::string("a/b"), std::string("/abs"), std::string("p7\0../x", 7)}) {
    EXPECT_FALSE(LogPositions::load(positions_dir_, program_id).has_value());
    EXPECT_FALSE(LogPositions{}.save(positions_dir_, program_id).has_value());
    update_log_position(positions_dir_, program_id, "2024-06-10T12:00:00Z");
  }
  EXPECT_EQ(names_in(root_.path()), before);
  // The identifier is quoted in the message, which keeps odd ones such as an empty text visible.
  EXPECT_TRUE(logged(log_, spdlog::level::err, "refusing program identifier \"../escape\""));
}

// Tailing, the channel loops and the start handler rewrite the file while others read it.
TEST_F(LogPositionsTest, ConcurrentLoadsNeverSeeAPartialFile) {
  // 200 entries make the file long enough that a write in place would leave a time in which a
  // reader finds it incomplete.
  LogPositions record;
  for (int i = 0; i < 200; ++i) {
    record.last_position["p" + std::to_string(i)] = LogPositionData{std::to_string(i)};
  }
  ASSERT_TRUE(record.save(positions_dir_, "p7").has_value());
  // Shared with the reader thread, hence atomic. The record itself is touched by the saving thread
  // alone.
  std::atomic<bool> saving{true};
  std::atomic<int> failed_loads{0};
  std::atomic<int> loads{0};
  std::thread reader([&] {
    while (saving) {
      const auto loaded = LogPositions::load(positions_dir_, "p7");
      // A partial file could show in two ways: as a failed load or as a record with fewer than 200
      // entries.
      if (!loaded || loaded->last_position.size() != 200) ++failed_loads;
      ++loads;
    }
  });
  // Goes on past 100 saves until the reader has finished 50 loads; otherwise a slow start of the
  // thread could let the test pass with hardly any overlap.
  for (int i = 0; i < 100 || loads < 50; ++i) {
    record.refresh_tailing = i % 2 == 0;
    ASSERT_TRUE(record.save(positions_dir_, "p7").has_value());
  }
  // Ends the reader's loop; join would otherwise wait forever.
  saving = false;
  reader.join();
  EXPECT_EQ(failed_loads, 0) << "of " << loads << " loads";
}

// The tailing moves the position while a channel loop raises or clears the freeze on the same
// file: neither may undo the other's change. Two writers each count up their own entry; a lost
// update leaves a count short.
TEST_F(LogPositionsTest, ReadModifyWritesOfOneFileNeverLoseAChange) {
  constexpr int kRounds = 60;
  // Both threads run this on the same file p7 and differ just in the entry they raise, so the
  // entries never clash but the file does.
  const auto count_up = [&](const std::string& entry) {
    for (int i = 0; i < kRounds; ++i) {
      const auto saved = modify_log_positions(positions_dir_, "p7", [&](LogPositions& record) {
        auto& data = record.last_position[entry];
        // A missing entry is created with an empty text by operator[], so the first round stores
        // "1" and round 60 stores "60".
        data.timestamp =
            std::to_string(data.timestamp.empty() ? 1 : std::stoll(data.timestamp) + 1);
        return true;
      });
      ASSERT_TRUE(saved.has_value()) << saved.error();
    }
  };
  // The second writer runs at the same time as the call on this thread below.
  std::thread other(count_up, "b");
  count_up("a");
  other.join();
  const auto loaded = LogPositions::load(positions_dir_, "p7");
  ASSERT_TRUE(loaded.has_value());
  // If both read a record with a=10 and b=10 and then wrote in turn, the later write would put the
  // other entry back to 10, and that count would end at 59 at most.
  EXPECT_EQ(loaded->get_timestamp("a"), std::to_string(kRounds));
  EXPECT_EQ(loaded->get_timestamp("b"), std::to_string(kRounds));
}

TEST_F(LogPositionsTest, AdvanceLeavesAFrozenPositionAndMovesAnUnfrozenOne) {
  LogPositions record;
  record.last_position["p7"] = LogPositionData{std::string(kNoon)};
  record.refresh_tailing = true;
  ASSERT_TRUE(record.save(positions_dir_, "p7").has_value());
  // The result tells whether the position was moved. A frozen one is no error: the call gives
  // false and the stored value stays.
  EXPECT_FALSE(advance_log_position(positions_dir_, "p7", "2024-06-10T13:00:00Z"));
  EXPECT_EQ(LogPositions::load(positions_dir_, "p7")->get_timestamp("p7"), std::string(kNoon));

  record.refresh_tailing = false;
  ASSERT_TRUE(record.save(positions_dir_, "p7").has_value());
  EXPECT_TRUE(advance_log_position(positions_dir_, "p7", "2024-06-10T13:00:00Z"));
  // 13:00:00 less one minute is 12:59:00, which is 3540 s after noon: 1718020800 + 3540 =
  // 1718024340 seconds, then six more digits for the microseconds.
  EXPECT_EQ(LogPositions::load(positions_dir_, "p7")->get_timestamp("p7"), "1718024340000000");
}

struct UpdateCase {
  std::string name;
  std::string log_time;
  std::string expected;  // the stored microseconds
};
void PrintTo(const UpdateCase& row, std::ostream* out) {
  *out << row.name;
}

class UpdateLogPosition : public LogPositionsTest,
                          public testing::WithParamInterface<UpdateCase> {};

// In contrast to advance_log_position, this moves a frozen position too and clears the flag in the
// same step.
TEST_P(UpdateLogPosition, StoresOneMinuteBeforeTheLineAndUnfreezes) {
  LogPositions record;
  record.last_position["p7"] = LogPositionData{"1"};
  // A neighbour's entry in the same file, which has to survive the rewrite.
  record.last_position["q1"] = LogPositionData{"5"};
  record.refresh_tailing = true;
  ASSERT_TRUE(record.save(positions_dir_, "p7").has_value());

  update_log_position(positions_dir_, "p7", GetParam().log_time);

  const auto loaded = LogPositions::load(positions_dir_, "p7");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->get_timestamp("p7"), GetParam().expected);
  EXPECT_EQ(loaded->get_timestamp("q1"), "5");
  EXPECT_FALSE(loaded->refresh_tailing);
}

// 12:01:00.123456789 less a minute keeps .123456 and cuts 789 without rounding up.
// 14:01:00.5+02:00 is 12:01:00.5 UTC, so 12:00:00.5 is stored. The year 2300 would overflow 64-bit
// nanoseconds but fits as microseconds, so the sum must not pass through nanoseconds in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Times, UpdateLogPosition,
    testing::Values(
        UpdateCase{"NanosecondDigitsAreDropped", "2024-06-10T12:01:00.123456789Z",
                   "1718020800123456"},
        UpdateCase{"OffsetCountsByUtc", "2024-06-10T14:01:00.5+02:00", "1718020800500000"},
        UpdateCase{"BeyondTheNanosecondRange", "2300-01-01T00:01:00Z", "10413792000000000"}),
    [](const testing::TestParamInfo<UpdateCase>& row) { return row.param.name; });

// No record is saved beforehand: the update itself has to create the directory and the file, with
// the same mode as a save.
TEST_F(LogPositionsTest, UpdateCreatesTheFileOnFirstUse) {
  update_log_position(positions_dir_, "p7", "2024-06-10T12:01:00Z");
  EXPECT_EQ(read_file(file("p7")),
            R"({"last_position":{"p7":{"timestamp":"1718020800000000"}},"refresh_tailing":false})");
  EXPECT_EQ(permissions_of(file("p7")), 0640u);
}

TEST_F(LogPositionsTest, UpdateWithAnUnreadableTimeTouchesNothing) {
  LogPositions record;
  record.last_position["p7"] = LogPositionData{std::string(kNoon)};
  record.refresh_tailing = true;
  ASSERT_TRUE(record.save(positions_dir_, "p7").has_value());
  const auto before = read_file(file("p7"));

  update_log_position(positions_dir_, "p7", "not-a-time");
  // For a program without a file, so the check below shows that a time which cannot be read does
  // not even create an empty record.
  update_log_position(positions_dir_, "q1", "2024-06-10 12:00:00Z");

  EXPECT_EQ(read_file(file("p7")), before);
  EXPECT_FALSE(std::filesystem::exists(file("q1")));
  EXPECT_TRUE(logged(log_, spdlog::level::debug, "Failed to parse log timestamp: not-a-time"));
}

// The caller sees no failure here; the debug record is the one trace of it, which is why the
// fixture lowers the log level.
TEST_F(LogPositionsTest, UpdateLogsAFailedSave) {
  root_.write("programs", "a file where the directory should be");
  update_log_position(positions_dir_, "p7", "2024-06-10T12:01:00Z");
  EXPECT_TRUE(logged(log_, spdlog::level::debug, "Error saving log positions for program p7: "));
}

struct AfterCase {
  std::string name;
  std::string log_time;
  std::string stored;
  bool expected;
};
void PrintTo(const AfterCase& row, std::ostream* out) {
  *out << row.name;
}

// Needs neither files nor log capture, as the function works on its two texts alone, so it does
// without the LogPositionsTest fixture.
class IsLogAfterLastTimestamp : public testing::TestWithParam<AfterCase> {};

TEST_P(IsLogAfterLastTimestamp, ComparesInstants) {
  EXPECT_EQ(is_log_after_last_timestamp(GetParam().log_time, GetParam().stored),
            GetParam().expected);
}

// Later means strictly later, down to the nanosecond: 12:00:00.000000001 is after a stored noon,
// noon itself is not. Offsets are resolved first, so 13:00:00.5+02:00 is 11:00:00.5 UTC and
// earlier. Input that cannot be used gives false: "-1500" lies before 2024 and would give true if
// it were accepted. The whole second "-1000000" is accepted, and the epoch is after it. The
// largest 64-bit value lies far beyond the year 9999, so that comparison is false without an
// overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsLogAfterLastTimestamp,
    testing::Values(
        AfterCase{"OneMicrosecondLater", "2024-06-10T12:00:00.000001Z", std::string(kNoon), true},
        AfterCase{"OneNanosecondLater", "2024-06-10T12:00:00.000000001Z", std::string(kNoon), true},
        AfterCase{"EqualIsNotAfter", "2024-06-10T12:00:00Z", std::string(kNoon), false},
        AfterCase{"EqualWithNineZeros", "2024-06-10T12:00:00.000000000Z", std::string(kNoon),
                  false},
        AfterCase{"OneNanosecondEarlier", "2024-06-10T11:59:59.999999999Z", std::string(kNoon),
                  false},
        AfterCase{"OffsetLaterByUtc", "2024-06-10T14:00:00.5+02:00", std::string(kNoon), true},
        AfterCase{"OffsetEarlierByUtc", "2024-06-10T13:00:00.5+02:00", std::string(kNoon), false},
        AfterCase{"StoredFractionCounts", "2024-06-10T12:00:00.123456Z", "1718020800123456", false},
        AfterCase{"JustPastTheStoredFraction", "2024-06-10T12:00:00.123456001Z", "1718020800123456",
                  true},
        AfterCase{"StoredWithPlusSign", "2024-06-10T12:00:01Z", "+1718020800000000", true},
        AfterCase{"StoredBefore1970AsWholeSeconds", "1970-01-01T00:00:00Z", "-1000000", true},
        AfterCase{"StoredBefore1970NotAWholeSecond", "2024-06-10T12:00:00Z", "-1500", false},
        AfterCase{"StoredNotANumber", "2024-06-10T12:00:00Z", "abc", false},
        AfterCase{"StoredEmpty", "2024-06-10T12:00:00Z", "", false},
        AfterCase{"StoredPlusOnly", "2024-06-10T12:00:00Z", "+", false},
        AfterCase{"StoredPlusMinus", "2024-06-10T12:00:00Z", "+-5", false},
        AfterCase{"StoredWithFraction", "2024-06-10T12:00:00Z", "1.5", false},
        AfterCase{"StoredWithTrailingText", "2024-06-10T12:00:00Z", "5 ", false},
        AfterCase{"StoredBelowInt64", "2024-06-10T12:00:00Z", "-9223372036854775809", false},
        AfterCase{"StoredAtInt64Limit", "9999-12-31T23:59:59Z", "9223372036854775807", false},
        AfterCase{"LogTimeUnreadable", "not-a-time", std::string(kNoon), false},
        AfterCase{"LogTimeWithoutOffset", "2024-06-10T12:00:01", std::string(kNoon), false}),
    [](const testing::TestParamInfo<AfterCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::parts::log_positions
