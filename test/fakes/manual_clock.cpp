/*
 * Keeps a steady and a system time that move together, by hand, and a multimap of parked wakeups
 * keyed by deadline. One mutex guards all three. Wakeups fire after it is released, so whatever
 * they run may call the clock again without a deadlock.
 */
#include "fakes/manual_clock.hpp"

#include <vector>

namespace vendari::fakes {

ManualClock::ManualClock()
    // Fixed, so that tests see the same times on every run.
    : steady_now_(std::chrono::hours(1000)),
      system_now_(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(12)) {
}

ManualClock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_now_;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_now_;
}

net::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
  co_await parts::runtime::suspend([this, deadline](parts::runtime::WakeupPtr wakeup) {
    std::unique_lock lock(mutex_);
    if (deadline <= steady_now_) {
      lock.unlock();
      std::move(*wakeup).fire();
      return;
    }
    sleepers_.emplace(deadline, std::move(wakeup));
  });
}

void ManualClock::advance(Duration step) {
  std::vector<parts::runtime::WakeupPtr> due;
  {
    std::lock_guard lock(mutex_);
    steady_now_ += step;
    system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    // upper_bound also takes deadlines equal to the new time: with sleepers due in 1, 2, 2 and 3
    // seconds, a step of 2 leaves just the last one parked.
    const auto end = sleepers_.upper_bound(steady_now_);
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    sleepers_.erase(sleepers_.begin(), end);
  }
  for (auto& wakeup : due) std::move(*wakeup).fire();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

}  // namespace vendari::fakes
