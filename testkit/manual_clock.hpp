#pragma once
#include <cstddef>
#include <memory>
#include <optional>

#include "parts/runtime/clock.hpp"

namespace vendari::testkit {

// A clock that moves only when the test says so. Each sleeper waits on a real timer of its own
// executor that never expires by itself: `advance` cancels the timers whose deadline it passes,
// and the sleepers resume on their executors the next time those run. Cancelling the awaiting
// operation (a `||` race that the other side won) ends a sleep early, as with SystemClock.
//
// Threads: every member may be called from any thread, the test's included, while sleepers run
// on io_context threads; sleepers' timers are touched only under the clock's lock. Sleepers may
// outlive the clock: their executors then simply never wake them.
class ManualClock final : public parts::runtime::Clock {
 public:
  ManualClock();

  SteadyTime steady_now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  net::awaitable<void> sleep_until(SteadyTime deadline) override;

  void advance(Duration step);
  // Moves time to the earliest deadline of a sleeper; nothing when nobody sleeps.
  void advance_to_next_deadline();
  // Sleepers waiting for a deadline still ahead.
  std::size_t sleepers() const;
  // The earliest of their deadlines; none when nobody sleeps.
  std::optional<SteadyTime> next_deadline() const;
  // Blocks until every sleeper that `advance` woke has resumed, so that a test can let the woken
  // tasks run on before it moves time again; false when that took longer than `limit`, which
  // only turns a hang into a failure. Never call it on a thread that runs a sleeper's executor.
  bool wait_for_woken(std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  struct State;
  class Sleeper;
  static void advance_locked(State& state, Duration step);
  std::shared_ptr<State> state_;
};

}  // namespace vendari::testkit
