#include "parts/runtime/watch.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "testkit/run_until.hpp"

namespace vendari::parts::runtime {
namespace {

using namespace net::experimental::awaitable_operators;
using testkit::run_until;

TEST(WatchTest, WaitersWakeWithTheLatestValue) {
  net::io_context io;
  WatchSender<int> sender(0);
  std::vector<int> seen_by_first;
  std::optional<int> seen_by_second;
  auto first = sender.subscribe();
  auto second = sender.subscribe();
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        while (co_await first.changed()) seen_by_first.push_back(first.borrow());
      },
      net::detached);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        if (co_await second.changed()) seen_by_second = second.borrow();
      },
      net::detached);
  io.poll();
  EXPECT_TRUE(seen_by_first.empty()) << "nothing was sent yet";

  sender.send(1);
  sender.send(2);  // before anyone ran: the waiters see only the latest
  ASSERT_TRUE(run_until(io, [&] { return seen_by_second.has_value(); }));
  EXPECT_EQ(seen_by_second, 2);
  EXPECT_EQ(seen_by_first, std::vector<int>{2});

  sender.send(3);
  ASSERT_TRUE(run_until(io, [&] { return seen_by_first.size() == 2; }));
  EXPECT_EQ(seen_by_first.back(), 3);
}

TEST(WatchTest, SenderGoneEndsTheWaitAfterTheLastUnseenValue) {
  net::io_context io;
  std::optional<WatchSender<std::string>> sender(std::in_place, "autonomous");
  auto receiver = sender->subscribe();
  std::vector<bool> results;
  sender->send("online");
  sender.reset();
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        results.push_back(co_await receiver.changed());
        results.push_back(co_await receiver.changed());
      },
      net::detached);
  ASSERT_TRUE(run_until(io, [&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(receiver.borrow(), "online");
}

TEST(WatchTest, SenderGoneWakesAParkedWaiter) {
  net::io_context io;
  std::optional<WatchSender<int>> sender(std::in_place, 7);
  auto receiver = sender->subscribe();
  std::optional<bool> result;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { result = co_await receiver.changed(); }, net::detached);
  io.poll();
  EXPECT_FALSE(result.has_value());
  sender.reset();
  ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
}

// A wait raced against something else ends when the other side wins, and the receiver still
// sees the next value: a tailing task that ends by itself must not linger until the next stop
// signal.
TEST(WatchTest, AWaitThatLosesARaceEnds) {
  net::io_context io;
  WatchSender<int> sender(0);
  auto receiver = sender.subscribe();
  std::optional<std::size_t> winner;
  std::optional<int> next;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        net::steady_timer due(io, net::steady_timer::time_point::min());
        // Named first: see the note on temporaries in parts/net.hpp.
        auto elapsed = due.async_wait(net::use_awaitable);
        const auto raced = co_await (receiver.changed() || std::move(elapsed));
        winner = raced.index();
        const bool changed = co_await receiver.changed();
        if (changed) next = receiver.borrow();
      },
      net::detached);
  ASSERT_TRUE(run_until(io, [&] { return winner.has_value(); }));
  EXPECT_EQ(*winner, 1u);
  sender.send(5);
  ASSERT_TRUE(run_until(io, [&] { return next.has_value(); }));
  EXPECT_EQ(*next, 5);
}

TEST(WatchTest, NewReceiverHasSeenTheCurrentValue) {
  WatchSender<int> sender(1);
  sender.send(2);
  auto receiver = sender.subscribe();
  EXPECT_FALSE(receiver.has_changed());
  sender.send(3);
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow_and_update(), 3);
  EXPECT_FALSE(receiver.has_changed());
}

// A stop signal that nobody is left to hear is told apart from one that was heard: every copy of a
// receiver listens until it goes, and a moved-from one no longer does.
TEST(WatchTest, SendTellsWhetherAnyReceiverIsLeft) {
  WatchSender<bool> sender(false);
  EXPECT_FALSE(sender.send(true));
  std::optional<WatchReceiver<bool>> first(sender.subscribe());
  EXPECT_TRUE(sender.send(false));
  {
    std::optional<WatchReceiver<bool>> copy(*first);
    first.reset();
    EXPECT_TRUE(sender.send(true));
    WatchReceiver<bool> moved(std::move(*copy));
    copy.reset();
    EXPECT_TRUE(sender.send(false));
    WatchReceiver<bool> assigned = sender.subscribe();
    assigned = moved;
    EXPECT_TRUE(sender.send(true));
  }
  EXPECT_FALSE(sender.send(false));
}

}  // namespace
}  // namespace vendari::parts::runtime
