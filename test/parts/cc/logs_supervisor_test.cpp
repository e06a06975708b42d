#include "parts/cc/logs_supervisor.hpp"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/logging.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/manual_clock.hpp"
#include "testkit/run_task.hpp"

namespace vendari::parts::cc::logs_supervisor {
namespace {

using namespace std::chrono_literals;
using cc_global::ConnectionMode;
using testing::ElementsAre;
using testing::EndsWith;
using testing::IsEmpty;

// How a stand-in program-logs task behaves.
enum class Behaviour {
  StopsOnSignal,   // waits for true, as the real one does
  EndsAtOnce,      // ends by itself right away (the programs could not be fetched)
  ThrowsOnSignal,  // fails as it stops
};

net::awaitable<void> stand_in(program_logs::ShutdownReceiver shutdown, Behaviour behaviour) {
  if (behaviour == Behaviour::EndsAtOnce) co_return;
  for (;;) {
    // Not in the loop's condition: see the note at WatchReceiver::changed.
    const bool changed = co_await shutdown.changed();
    if (!changed || shutdown.borrow()) break;
  }
  if (behaviour == Behaviour::ThrowsOnSignal) throw std::runtime_error("boom");
}

// The supervisor on the manual clock, with stand-in tasks on the same io_context.
class SupervisorTest : public testing::Test {
 protected:
  SupervisorTest() {
    logging::set_level(constants::LogLevel::Debug);
    supervisor_ = testkit::spawn_task(
        io_, supervise_program_logs(clock_, {.restart_spacing = 5s}, mode_, flag_,
                                    [this](program_logs::ShutdownReceiver shutdown) {
                                      ++starts_;
                                      return spawn_task(io_.get_executor(),
                                                        stand_in(std::move(shutdown), behaviour_));
                                    }));
    settle();
  }
  ~SupervisorTest() override { logging::set_level(constants::LogLevel::Info); }

  // Runs whatever is ready, the tasks that became ready meanwhile included.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      io_.restart();
      while (io_.poll() > 0) {
      }
    }
    EXPECT_FALSE(supervisor_->ended);
  }
  void tick(runtime::Clock::Duration step = 5ms) {
    clock_.advance(step);
    settle();
  }
  void set_mode(ConnectionMode mode) { **mode_->try_lock() = mode; }
  void clear_flag() { **flag_->try_lock() = false; }
  bool flag() { return **flag_->try_lock(); }
  std::vector<std::string> lines() const { return log_.lines(); }
  std::size_t count_of(std::string_view ending) const {
    std::size_t count = 0;
    for (const auto& line : lines()) count += line.ends_with(ending) ? 1 : 0;
    return count;
  }

  Behaviour behaviour_ = Behaviour::StopsOnSignal;
  int starts_ = 0;
  net::io_context io_;
  testkit::ManualClock clock_;
  cc_global::SharedConnectionMode mode_ =
      std::make_shared<runtime::AsyncMutex<ConnectionMode>>(ConnectionMode::Autonomous);
  runtime::SharedFlag flag_ = std::make_shared<runtime::AsyncMutex<bool>>(true);
  testkit::LogCapture log_;
  std::shared_ptr<testkit::TaskOutcome<void>> supervisor_;
};

TEST_F(SupervisorTest, NothingRunsUntilTheAgentIsOnlineThenOneTaskStartsQuietly) {
  tick();
  EXPECT_EQ(starts_, 0);
  set_mode(ConnectionMode::Online);
  tick();
  tick();
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(flag());
  EXPECT_THAT(lines(), IsEmpty());
}

struct RestartCase {
  std::string name;
  Behaviour behaviour;
  std::vector<std::string> lines;  // the endings of the records, in order
};
void PrintTo(const RestartCase& row, std::ostream* out) {
  *out << row.name;
}

class RestartRequest : public SupervisorTest, public testing::WithParamInterface<RestartCase> {};

// Clearing the flag twice before a tick asks for one restart.
TEST_P(RestartRequest, ReplacesTheTaskOnce) {
  behaviour_ = GetParam().behaviour;
  set_mode(ConnectionMode::Online);
  tick();
  ASSERT_EQ(starts_, 1);
  clear_flag();
  clear_flag();
  tick();
  tick();
  EXPECT_EQ(starts_, 2);
  EXPECT_TRUE(flag());
  ASSERT_EQ(lines().size(), GetParam().lines.size());
  for (std::size_t i = 0; i < lines().size(); ++i) {
    EXPECT_THAT(lines()[i], EndsWith(GetParam().lines[i] + "\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, RestartRequest,
    testing::Values(
        RestartCase{"Running",
                    Behaviour::StopsOnSignal,
                    {"DEBUG: Sent shutdown signal to program logs task to refresh the logs for any "
                     "deployment, stopping or starting of programs",
                     "DEBUG: Program logs task stopped gracefully and will be restarted."}},
        RestartCase{"AlreadyEnded",
                    Behaviour::EndsAtOnce,
                    {"DEBUG: Program logs task stopped gracefully and will be restarted."}},
        RestartCase{"Failing",
                    Behaviour::ThrowsOnSignal,
                    {"DEBUG: Sent shutdown signal to program logs task to refresh the logs for any "
                     "deployment, stopping or starting of programs",
                     "ERROR: Program logs task failed to finish gracefully: boom"}}),
    [](const testing::TestParamInfo<RestartCase>& row) { return row.param.name; });

TEST_F(SupervisorTest, GoingAutonomousStopsTheTaskAndOnlineStartsANewOne) {
  set_mode(ConnectionMode::Online);
  tick();
  clear_flag();
  set_mode(ConnectionMode::Autonomous);
  tick();
  tick();
  EXPECT_EQ(starts_, 1);
  EXPECT_FALSE(flag());
  EXPECT_THAT(lines(), ElementsAre(EndsWith("DEBUG: Sent shutdown signal to program logs task.\n"),
                                   EndsWith("DEBUG: Program logs task stopped gracefully.\n")));

  set_mode(ConnectionMode::Online);
  tick();
  EXPECT_EQ(starts_, 2);
  EXPECT_TRUE(flag());
  EXPECT_EQ(lines().size(), 2u);
}

// A task that ended by itself (the programs could not be fetched) is started again, but no more
// often than the restart spacing allows.
TEST_F(SupervisorTest, ATaskThatEndedByItselfIsStartedAgainAtMostEveryFiveSeconds) {
  behaviour_ = Behaviour::EndsAtOnce;
  set_mode(ConnectionMode::Online);
  tick();
  ASSERT_EQ(starts_, 1);
  tick(4990ms);
  EXPECT_EQ(starts_, 1);
  tick(10ms);
  EXPECT_EQ(starts_, 2);
  tick(4995ms);
  EXPECT_EQ(starts_, 2);
  tick(5ms);
  EXPECT_EQ(starts_, 3);
  EXPECT_TRUE(flag());
}

// The supervisor looks again only when something it looks at has changed: at rest it waits on
// no clock, and a change is taken up without any time passing. Only a task that ended by itself
// gives it a time to wake at.
TEST_F(SupervisorTest, WakesForChangesOnlyAndTakesThemUpAtOnce) {
  EXPECT_EQ(clock_.sleepers(), 0u);
  set_mode(ConnectionMode::Online);
  settle();
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(clock_.sleepers(), 0u);
  clear_flag();
  settle();
  EXPECT_EQ(starts_, 2);
  EXPECT_TRUE(flag());
  EXPECT_EQ(clock_.sleepers(), 0u);
  set_mode(ConnectionMode::Autonomous);
  settle();
  EXPECT_EQ(count_of("Program logs task stopped gracefully.\n"), 1u);
  EXPECT_EQ(clock_.sleepers(), 0u);

  behaviour_ = Behaviour::EndsAtOnce;
  set_mode(ConnectionMode::Online);
  settle();
  EXPECT_EQ(starts_, 3);
  EXPECT_EQ(clock_.sleepers(), 1u);  // the restart spacing of the task that ended
}

// A task that keeps running is left alone, however long it runs.
TEST_F(SupervisorTest, ARunningTaskIsNotReplacedWithoutARequest) {
  set_mode(ConnectionMode::Online);
  tick();
  tick(1min);
  EXPECT_EQ(starts_, 1);
  EXPECT_THAT(lines(), IsEmpty());
}

}  // namespace
}  // namespace vendari::parts::cc::logs_supervisor
