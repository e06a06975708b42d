#pragma once
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "parts/net.hpp"
#include "testkit/run_until.hpp"

namespace vendari::testkit {

// A coroutine's outcome once it has ended: its value or what it threw.
template <class T>
struct TaskOutcome {
  bool ended = false;
  std::exception_ptr thrown;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;

  T take() {
    if (thrown) std::rethrow_exception(thrown);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

// Starts `task` on `io`. The outcome is shared with the task, so a test that gives up on a task
// leaves nothing behind for it to write into.
template <class T>
std::shared_ptr<TaskOutcome<T>> spawn_task(net::io_context& io, net::awaitable<T> task) {
  auto outcome = std::make_shared<TaskOutcome<T>>();
  auto keep = [outcome, task = std::move(task)]() mutable -> net::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      outcome->value.emplace(co_await std::move(task));
    }
  };
  net::co_spawn(io, std::move(keep), [outcome](std::exception_ptr error) {
    outcome->thrown = error;
    outcome->ended = true;
  });
  return outcome;
}

// Runs one coroutine to its end on a fresh io_context, with everything it started, and gives
// its result, or rethrows what it threw.
template <class T>
T run_task(net::awaitable<T> task) {
  net::io_context io;
  const auto outcome = spawn_task(io, std::move(task));
  io.run();
  return outcome->take();
}

// Runs `io`, and with it whatever else waits there (a server, a timer), until `task` has ended.
// A task that has not ended by the deadline throws instead of hanging the test.
template <class T>
T run_task(net::io_context& io, net::awaitable<T> task) {
  const auto outcome = spawn_task(io, std::move(task));
  if (!run_until(io, [&] { return outcome->ended; }))
    throw std::runtime_error("the task did not end");
  return outcome->take();
}

}  // namespace vendari::testkit
