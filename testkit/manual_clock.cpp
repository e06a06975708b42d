#include "testkit/manual_clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>

namespace vendari::testkit {

// Shared with the sleepers, so that a sleeper whose coroutine outlives the clock (its
// io_context destroyed after the test's clock) still finds the lock it must take.
struct ManualClock::State {
  mutable std::mutex mutex;
  // Fixed, so that tests see the same times on every run.
  SteadyTime steady_now{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point system_now{
      std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(12)};
  std::multimap<SteadyTime, Sleeper*> sleepers;
  std::size_t woken_not_resumed = 0;
  std::condition_variable all_resumed;
};

// One sleep: lives in the sleeping coroutine's frame and is listed in the clock while it waits.
class ManualClock::Sleeper {
 public:
  Sleeper(std::shared_ptr<State> state, const net::any_io_executor& executor)
      : state_(std::move(state)), timer_(executor, net::steady_timer::time_point::max()) {}
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  // Also when the coroutine is destroyed without resuming, as its io_context goes.
  ~Sleeper() {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->sleepers, [this](const auto& entry) { return entry.second == this; });
    if (woken_ && --state_->woken_not_resumed == 0) state_->all_resumed.notify_all();
  }

  // Registering and starting the wait happen under the lock that `advance` takes, so `advance`
  // never sees a sleeper whose timer it could not yet cancel.
  net::awaitable<std::tuple<boost::system::error_code>> wait(SteadyTime deadline) {
    auto token = net::as_tuple(net::use_awaitable);
    const auto start = [this, deadline](auto handler) {
      std::lock_guard lock(state_->mutex);
      if (deadline <= state_->steady_now) {
        // Due already: still resumes through the executor, as a timer in the past does.
        timer_.expires_at(net::steady_timer::time_point{});
      } else {
        state_->sleepers.emplace(deadline, this);
      }
      timer_.async_wait(std::move(handler));
    };
    return net::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
  }

  // Under the state's lock.
  void wake() {
    woken_ = true;
    ++state_->woken_not_resumed;
    timer_.cancel();
  }

 private:
  std::shared_ptr<State> state_;
  net::steady_timer timer_;
  bool woken_ = false;  // under the state's lock
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

ManualClock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady_now;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system_now;
}

net::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
  Sleeper sleeper(state_, co_await net::this_coro::executor);
  co_await sleeper.wait(deadline);
}

void ManualClock::advance(Duration step) {
  std::lock_guard lock(state_->mutex);
  advance_locked(*state_, step);
}

void ManualClock::advance_to_next_deadline() {
  std::lock_guard lock(state_->mutex);
  if (state_->sleepers.empty()) return;
  advance_locked(*state_,
                 std::max(Duration::zero(), state_->sleepers.begin()->first - state_->steady_now));
}

void ManualClock::advance_locked(State& state, Duration step) {
  state.steady_now += step;
  state.system_now += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
  const auto end = state.sleepers.upper_bound(state.steady_now);
  for (auto it = state.sleepers.begin(); it != end; ++it) it->second->wake();
  state.sleepers.erase(state.sleepers.begin(), end);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<ManualClock::SteadyTime> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->sleepers.empty()) return std::nullopt;
  return state_->sleepers.begin()->first;
}

bool ManualClock::wait_for_woken(std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->all_resumed.wait_for(lock, limit, [&] { return state_->woken_not_resumed == 0; });
}

}  // namespace vendari::testkit
