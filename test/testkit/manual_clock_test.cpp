#include "testkit/manual_clock.hpp"

#include <atomic>
#include <cstddef>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"

namespace vendari::testkit {
namespace {

using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using testkit::run_task;
using testkit::wait_until;

// The link races reads against the clock: a sleep that loses such a race must end at once, or
// the race never finishes while time stands still.
TEST(ManualClockTest, ASleepThatLosesARaceEndsWithoutTheClockMoving) {
  net::io_context io;
  ManualClock clock;
  net::steady_timer done_at_once(io, net::steady_timer::time_point{});
  const auto race = [&]() -> net::awaitable<std::size_t> {
    const auto winner =
        co_await (done_at_once.async_wait(net::use_awaitable) || clock.sleep_for(1h));
    co_return winner.index();
  };
  EXPECT_EQ(run_task(io, race()), 0u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Tests advance the clock from their own thread while the agent's tasks sleep on io threads.
TEST(ManualClockTest, AdvanceFromAnotherThreadWakesExactlyTheSleepersThatCameDue) {
  net::io_context io;
  auto work = net::make_work_guard(io);
  ManualClock clock;
  using Clock = parts::runtime::Clock;
  std::atomic<int> woke_early{0};
  std::atomic<int> woke_late{0};
  constexpr int kEach = 50;
  const auto sleeper = [&](Clock::Duration pause, std::atomic<int>& woke) {
    return [&clock, &woke, pause]() -> net::awaitable<void> {
      co_await clock.sleep_for(pause);
      ++woke;
    };
  };
  for (int i = 0; i < kEach; ++i) {
    net::co_spawn(io, sleeper(1s, woke_early), net::detached);
    net::co_spawn(io, sleeper(2s, woke_late), net::detached);
  }
  std::thread io_thread([&] { io.run(); });
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 2 * kEach; }));
  clock.advance(1500ms);
  EXPECT_TRUE(wait_until([&] { return woke_early.load() == kEach; }));
  EXPECT_EQ(woke_late.load(), 0);
  EXPECT_EQ(clock.sleepers(), static_cast<std::size_t>(kEach));
  clock.advance(500ms);
  EXPECT_TRUE(wait_until([&] { return woke_late.load() == kEach; }));
  work.reset();
  io_thread.join();
}

}  // namespace
}  // namespace vendari::testkit
