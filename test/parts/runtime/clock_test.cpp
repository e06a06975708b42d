/*
 * Tests the periodic task runner under a manual clock, where time passes only when a test advances
 * it, and the system clock's sleep in real time. The periodic tests record when each tick starts
 * and compare those times with a schedule fixed at the first tick.
 */
#include "parts/runtime/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/manual_clock.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"

namespace vendari::parts::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testkit::run_until;

class EveryTest : public testing::Test {
 protected:
  // Seconds since the test began at which each tick started.
  std::vector<std::chrono::seconds::rep> tick_times() const {
    std::vector<std::chrono::seconds::rep> out;
    for (auto t : ticks_)
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start_).count());
    return out;
  }
  // The time is recorded before the body runs, so a body that moves the clock does not alter its
  // own tick's entry.
  void start(std::function<net::awaitable<void>()> body) {
    net::co_spawn(io_,
                  every(clock_, 4s,
                        [this, body]() -> net::awaitable<void> {
                          ticks_.push_back(clock_.steady_now());
                          co_await body();
                        }),
                  net::detached);
  }

  net::io_context io_;
  testkit::ManualClock clock_;
  // Reads clock_, so it must be declared after it.
  Clock::SteadyTime start_ = clock_.steady_now();
  std::vector<Clock::SteadyTime> ticks_;
};

TEST_F(EveryTest, FirstTickIsImmediateThenOnePerPeriod) {
  start([]() -> net::awaitable<void> { co_return; });
  // Waiting for the sleeper as well as the tick ensures the task is parked on its next deadline
  // before time moves.
  ASSERT_TRUE(run_until(io_, [&] { return ticks_.size() == 1 && clock_.sleepers() == 1; }));
  clock_.advance(3s);
  // Runs whatever is ready without blocking, so a tick that came too early would show up in the
  // count.
  io_.poll();
  EXPECT_EQ(ticks_.size(), 1u) << "ticked early";
  clock_.advance(1s);
  ASSERT_TRUE(run_until(io_, [&] { return ticks_.size() == 2; }));
  clock_.advance(4s);
  ASSERT_TRUE(run_until(io_, [&] { return ticks_.size() == 3; }));
  EXPECT_THAT(tick_times(), ElementsAre(0, 4, 8));
}

TEST_F(EveryTest, MissedTicksAreMadeUpAtOnceThenTheScheduleHolds) {
  bool slow = true;
  start([&]() -> net::awaitable<void> {
    if (slow) {
      slow = false;
      // Time moves from 0 to 9 inside the first tick, past the ones due at 4 and 8.
      clock_.advance(9s);  // the first tick overruns two periods
    }
    co_return;
  });
  // Ticks due at 4 and 8 run back to back at 9; the one due at 12 waits for its time.
  ASSERT_TRUE(run_until(io_, [&] { return ticks_.size() == 3 && clock_.sleepers() == 1; }));
  EXPECT_THAT(tick_times(), ElementsAre(0, 9, 9));
  // Now at 11, one second short of the tick due at 12. Counting the period from the late ticks at
  // 9 would give 13 instead.
  clock_.advance(2s);
  io_.poll();
  EXPECT_EQ(ticks_.size(), 3u);
  clock_.advance(1s);
  ASSERT_TRUE(run_until(io_, [&] { return ticks_.size() == 4; }));
  EXPECT_THAT(tick_times(), ElementsAre(0, 9, 9, 12));
}

TEST(SystemClockTest, SleepEndsAtItsDeadline) {
  SystemClock clock;
  const auto deadline = clock.steady_now() + 20ms;
  bool woke = false;
  testkit::run_task([&]() -> net::awaitable<void> {
    co_await clock.sleep_until(deadline);
    woke = true;
  }());
  EXPECT_TRUE(woke);
  // Only a lower bound is checked, since a busy machine may wake the task late.
  EXPECT_GE(clock.steady_now(), deadline);
}

}  // namespace
}  // namespace vendari::parts::runtime
