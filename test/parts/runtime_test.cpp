#include "parts/runtime.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/log_capture.hpp"
#include "testkit/run_until.hpp"

namespace vendari::parts::runtime {
namespace {

using testkit::wait_until;

TEST(RuntimeTest, BlockingWorkNeverStallsTheIoThread) {
  Runtime runtime(1, 1);  // one I/O thread: if the job ran there, nothing else could
  std::atomic<bool> io_ran{false};
  std::promise<std::thread::id> job_thread;
  std::promise<std::thread::id> io_thread;

  net::co_spawn(
      runtime.executor(),
      [&]() -> net::awaitable<void> {
        io_thread.set_value(std::this_thread::get_id());
        const auto id = co_await run_blocking(runtime.blocking_executor(), [&] {
          // Waits for work that only the I/O thread can do.
          wait_until([&] { return io_ran.load(); });
          return std::this_thread::get_id();
        });
        job_thread.set_value(id);
      },
      net::detached);
  net::post(runtime.executor(), [&] { io_ran = true; });

  auto job = job_thread.get_future();
  ASSERT_EQ(job.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(job.get(), io_thread.get_future().get());
}

TEST(RuntimeTest, BlockingWorkResumesTheCallerOnItsOwnExecutor) {
  Runtime runtime(1, 1);
  std::promise<bool> on_io_thread_again;
  net::co_spawn(
      runtime.executor(),
      [&]() -> net::awaitable<void> {
        const auto home = std::this_thread::get_id();
        co_await run_blocking(runtime.blocking_executor(), [] {});
        on_io_thread_again.set_value(std::this_thread::get_id() == home);
      },
      net::detached);
  auto result = on_io_thread_again.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(RuntimeTest, BlockingWorkPassesItsExceptionToTheCaller) {
  Runtime runtime(1, 1);
  std::promise<std::string> caught;
  net::co_spawn(
      runtime.executor(),
      [&]() -> net::awaitable<void> {
        try {
          co_await run_blocking(runtime.blocking_executor(),
                                []() -> int { throw std::runtime_error("disk gone"); });
          caught.set_value("nothing");
        } catch (const std::runtime_error& e) {
          caught.set_value(e.what());
        }
      },
      net::detached);
  auto result = caught.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), "disk gone");
}

// What a task spawned from the test thread's io_context ended with.
struct Ended {
  bool ended = false;
  std::exception_ptr error;
  int value = 0;
};
auto record(Ended& into) {
  return [&into](std::exception_ptr error, int value) {
    into = {.ended = true, .error = error, .value = value};
  };
}

// Opened at the latest on the way out, so that a failed assertion does not leave a pool's thread
// waiting when the pool joins it.
struct Gate {
  std::promise<void> promise;
  bool opened = false;
  void open() {
    if (!std::exchange(opened, true)) promise.set_value();
  }
  ~Gate() { open(); }
};

// Blocking work runs to its end and its cancelled caller gets the result. A cancellation handed on
// to the pool would mark the job's coroutine cancelled while the job runs, and its hop back
// afterwards would then throw out of the pool's thread, ending the process, instead of resuming
// the caller. Whether that hop sees the mark depends on the pool's threads, hence a few rounds.
TEST(RuntimeTest, ACancelledCallerOfBlockingWorkStillGetsItsResult) {
  net::thread_pool pool(2);  // one thread for the job, one for anything handed to the pool
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    net::io_context io;
    Gate open_job;
    std::atomic<bool> job_started{false};
    net::cancellation_signal cancel;
    Ended caller;
    net::co_spawn(io,
                  run_blocking(pool.get_executor(),
                               [&job_started, gate = open_job.promise.get_future().share()] {
                                 job_started = true;
                                 gate.wait();
                                 return 7;
                               }),
                  net::bind_cancellation_slot(cancel.slot(), record(caller)));
    ASSERT_TRUE(testkit::run_until(io, [&] { return job_started.load(); }));
    cancel.emit(net::cancellation_type::terminal);
    // Whatever the cancellation queued on the pool runs on its free thread before this.
    std::promise<void> drained;
    net::post(pool, [&drained] { drained.set_value(); });
    drained.get_future().wait();
    open_job.open();
    ASSERT_TRUE(testkit::run_until(io, [&] { return caller.ended; }));
    EXPECT_FALSE(caller.error);
    EXPECT_EQ(caller.value, 7);
  }
}

TEST(RuntimeTest, DetachedTaskThatThrowsIsLoggedWithItsName) {
  testkit::LogCapture capture;
  std::atomic<bool> later_task_ran{false};
  {
    Runtime runtime(2, 1);
    net::co_spawn(
        runtime.executor(),
        []() -> net::awaitable<void> {
          throw std::runtime_error("socket closed");
          co_return;
        },
        log_if_thrown("pinger"));
    net::post(runtime.executor(), [&] { later_task_ran = true; });
    ASSERT_TRUE(wait_until([&] { return later_task_ran.load() && !capture.lines().empty(); }));
  }
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, spdlog::level::err);
  EXPECT_THAT(capture.lines()[0],
              testing::HasSubstr("Task 'pinger' ended by an exception: socket closed"));
}

TEST(RuntimeTest, WorkersKeepRunningAfterAHandlerThrows) {
  testkit::LogCapture capture;
  Runtime runtime(1, 1);
  std::atomic<bool> after{false};
  net::post(runtime.executor(), [] { throw std::logic_error("bad handler"); });
  net::post(runtime.executor(), [&] { after = true; });
  EXPECT_TRUE(wait_until([&] { return after.load(); }));
  EXPECT_THAT(capture.lines().at(0), testing::HasSubstr("bad handler"));
}

// The agent's main thread parks in join: idle workers must wait for work that comes later rather
// than return, and a task that stops the runtime must release the waiting thread.
TEST(RuntimeTest, JoinWaitsThroughIdleWorkersUntilATaskStopsTheRuntime) {
  Runtime runtime(2, 1);
  std::atomic<int> ran{0};
  std::thread producer([&] {
    net::post(runtime.executor(), [&] {
      ++ran;
      net::post(runtime.executor(), [&] {
        ++ran;
        runtime.stop();
      });
    });
  });
  runtime.join();
  producer.join();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace vendari::parts::runtime
