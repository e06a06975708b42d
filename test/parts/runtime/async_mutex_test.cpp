#include "parts/runtime/async_mutex.hpp"

#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/runtime.hpp"
#include "testkit/run_until.hpp"

namespace vendari::parts::runtime {
namespace {

using testing::ElementsAre;
using testkit::run_until;

TEST(AsyncMutexTest, GrantsInTheOrderAsked) {
  net::io_context io;
  AsyncMutex<std::vector<int>> granted;
  auto first = granted.try_lock();
  ASSERT_TRUE(first.has_value());

  for (int id = 1; id <= 5; ++id) {
    net::co_spawn(
        io,
        [&, id]() -> net::awaitable<void> {
          auto order = co_await granted.lock();
          order->push_back(id);
        },
        net::detached);
    io.poll();  // task `id` is now queued behind the ones before it
  }
  EXPECT_TRUE((*first)->empty());
  first->unlock();
  ASSERT_TRUE(run_until(io, [&] { return granted.try_lock().has_value(); }));
  EXPECT_THAT(*granted.try_lock().value(), ElementsAre(1, 2, 3, 4, 5));
}

TEST(AsyncMutexTest, ReleasingAndAskingAgainQueuesBehindWaiters) {
  net::io_context io;
  AsyncMutex<std::vector<std::string>> log;
  bool done = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto held = co_await log.lock();
        held->push_back("a1");
        // Let `b` queue up, then release and ask again straight away.
        co_await net::post(io, net::use_awaitable);
        held.unlock();
        auto again = co_await log.lock();
        again->push_back("a2");
        done = true;
      },
      net::detached);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto held = co_await log.lock();
        held->push_back("b");
      },
      net::detached);
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  EXPECT_THAT(*log.try_lock().value(), ElementsAre("a1", "b", "a2"));
}

// Many tasks on several threads, each suspending while it holds the lock: no two are ever
// inside at once and no increment is lost.
TEST(AsyncMutexTest, ExcludesUnderContentionOnManyThreads) {
  net::thread_pool pool(4);
  struct Counter {
    int value = 0;
    int inside = 0;
    int overlaps = 0;
  };
  AsyncMutex<Counter> counter;
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  std::atomic<int> finished{0};
  for (int t = 0; t < kTasks; ++t) {
    net::co_spawn(
        pool,
        [&]() -> net::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto held = co_await counter.lock();
            if (++held->inside != 1) ++held->overlaps;
            const int seen = held->value;
            co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
            held->value = seen + 1;
            --held->inside;
          }
          ++finished;
        },
        net::detached);
  }
  ASSERT_TRUE(testkit::wait_until([&] { return finished == kTasks; }));
  pool.join();
  auto result = counter.try_lock();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)->value, kTasks * kRounds);
  EXPECT_EQ((*result)->overlaps, 0);
}

// Tasks that never end park on locks inside objects they keep alive themselves. When their
// context goes, they must go with it, or every such object would outlive the runtime.
// A watched value tells its listeners about every release that left it changed, and about
// nothing else; a listener that is gone hears nothing more.
TEST(AsyncMutexTest, ReleasesThatChangeTheValueAreAnnounced) {
  AsyncMutex<bool> flag(true);
  int heard = 0;
  {
    const auto changes = flag.on_change([&heard] { ++heard; });
    **flag.try_lock() = true;  // unchanged
    EXPECT_EQ(heard, 0);
    **flag.try_lock() = false;
    EXPECT_EQ(heard, 1);
    {
      auto guard = flag.try_lock();
      **guard = true;
      **guard = false;  // changed and back again within one hold
    }
    EXPECT_EQ(heard, 1);
    auto guard = *flag.try_lock();
    *guard = true;
    auto moved = std::move(guard);  // the hold moves, and is announced once, at its end
    EXPECT_EQ(heard, 1);
    moved.unlock();
    EXPECT_EQ(heard, 2);
  }
  **flag.try_lock() = false;
  EXPECT_EQ(heard, 2);
}

TEST(AsyncMutexTest, TasksParkedOnALockDieWithTheirContext) {
  std::weak_ptr<AsyncMutex<int>> watched;
  {
    net::io_context io;
    auto shared = std::make_shared<AsyncMutex<int>>(0);
    watched = shared;
    auto held = shared->try_lock();
    ASSERT_TRUE(held.has_value());
    for (int i = 0; i < 2; ++i) {
      net::co_spawn(
          io,
          [owner = shared]() -> net::awaitable<void> {
            auto value = co_await owner->lock();
            ++*value;
          },
          net::detached);
    }
    io.poll();
    // Nothing but the parked tasks and the held guard keep the mutex now.
    held->unlock();
    held.reset();
    shared.reset();
    io.stop();
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace vendari::parts::runtime
