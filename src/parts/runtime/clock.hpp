#pragma once
#include <chrono>
#include <functional>

#include "parts/net.hpp"

namespace vendari::parts::runtime {

// Every "now" and every wait of the agent goes through a Clock, so tests move time by hand.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual net::awaitable<void> sleep_until(SteadyTime deadline) = 0;

  net::awaitable<void> sleep_for(Duration pause) { return sleep_until(steady_now() + pause); }
};

class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  net::awaitable<void> sleep_until(SteadyTime deadline) override;
};

// Runs `tick` for ever: the first time at once, then once per `period`. A tick that overruns
// leaves the missed ticks due, and they run back to back until the schedule is caught up.
net::awaitable<void> every(Clock& clock, Clock::Duration period,
                           std::function<net::awaitable<void>()> tick);

}  // namespace vendari::parts::runtime
