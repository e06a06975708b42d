#pragma once
#include <map>
#include <mutex>

#include "parts/runtime/clock.hpp"
#include "parts/runtime/wakeup.hpp"

namespace vendari::fakes {

// A clock that moves only when the test says so. Sleepers park until `advance` passes their
// deadline; they then resume on their own executor the next time it runs.
class ManualClock final : public parts::runtime::Clock {
 public:
  ManualClock();

  SteadyTime steady_now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  net::awaitable<void> sleep_until(SteadyTime deadline) override;

  void advance(Duration step);
  std::size_t sleepers() const;

 private:
  mutable std::mutex mutex_;
  SteadyTime steady_now_;
  std::chrono::system_clock::time_point system_now_;
  std::multimap<SteadyTime, parts::runtime::WakeupPtr> sleepers_;
};

}  // namespace vendari::fakes
