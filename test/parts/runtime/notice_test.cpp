/*
 * Drives Notice from coroutines on an io_context that the test thread runs by hand, so a waiting
 * task advances only when a test lets it. A counting task loops on the wait and raises a local
 * count by reference, which the first two tests compare with the notifies sent before the wait or
 * from another thread. The last test races the wait against a timer instead.
 */
#include "parts/runtime/notice.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"

namespace vendari::parts::runtime {
namespace {

using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

// Counts the wake-ups of one waiting task.
net::awaitable<void> count_wakeups(Notice notice, int& woken) {
  for (;;) {
    co_await notice.wait();
    ++woken;
  }
}

TEST(NoticeTest, NotifiesThatComeBeforeTheWaitAreNotLostAndCountAsOne) {
  net::io_context io;
  const Notice notice(io.get_executor());
  notice.notify();
  notice.notify();
  int woken = 0;
  net::co_spawn(io, count_wakeups(notice, woken), net::detached);
  ASSERT_TRUE(testkit::run_until(io, [&] { return woken == 1; }));
  // A stopped io_context runs nothing until restart, so without this the poll could not show an
  // unwanted second wake-up.
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 1);  // and then the task waits
}

TEST(NoticeTest, ANotifyFromAnotherThreadWakesTheWaitingTask) {
  net::io_context io;
  const Notice notice(io.get_executor());
  int woken = 0;
  net::co_spawn(io, count_wakeups(notice, woken), net::detached);
  io.poll();
  for (int round = 1; round <= 3; ++round) {
    std::thread([notice] { notice.notify(); }).join();
    ASSERT_TRUE(testkit::run_until(io, [&] { return woken == round; }));
  }
}

// Raced with a sleep, the wait ends when the sleep does, and a later notify is still heard.
TEST(NoticeTest, AWaitThatLosesARaceEndsAndLeavesTheNoticeUsable) {
  net::io_context io;
  const Notice notice(io.get_executor());
  auto race = [](Notice waited) -> net::awaitable<std::size_t> {
    const auto executor = co_await net::this_coro::executor;
    net::steady_timer timer(executor, 1ms);
    // The index follows the operands: 0 for the wait, 1 for the timer. The operator cancels the
    // loser and resumes only once both have ended, so a wait deaf to cancellation would hang here.
    const auto won = co_await (waited.wait() || timer.async_wait(net::use_awaitable));
    co_return won.index();
  };
  EXPECT_EQ(testkit::run_task(io, race(notice)), 1u);
  notice.notify();
  EXPECT_EQ(testkit::run_task(io, race(notice)), 0u);
}

}  // namespace
}  // namespace vendari::parts::runtime
