#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "parts/net.hpp"
#include "parts/runtime/wakeup.hpp"

namespace vendari::parts::runtime {

// A value that tasks wait on for changes. Receivers see the latest value only; values sent in
// between may be skipped. When the sender is gone, waiting receivers learn it.
namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;  // guards every field
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  std::vector<WakeupPtr> waiters;

  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto woken = std::exchange(waiters, {});
    lock.unlock();
    for (auto& wakeup : woken) std::move(*wakeup).fire();
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    count(+1);
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() { count(-1); }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until a value this receiver has not seen arrives (true, and it is marked seen) or the
  // sender is gone with nothing unseen left (false). Cancellable: in a race with `||` that the
  // other side wins, the wait ends with it.
  //
  // Not in a loop's condition when the receiver is a coroutine's by-value parameter: GCC 12 then
  // builds the parameter's copy in the frame wrongly, and the receiver reads a garbage pointer
  // (`while (co_await shutdown.changed())` hangs on a lock that is no lock). The result is named
  // inside the loop instead: `const bool changed = co_await shutdown.changed();`.
  net::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
      }
      co_await suspend_cancellable([this](WakeupPtr wakeup) {
        std::unique_lock lock(state_->mutex);
        if (state_->version != seen_ || !state_->sender_alive) {
          lock.unlock();
          std::move(*wakeup).fire();
          return;
        }
        // Waiters that were cancelled since the last value go now, so a value that rarely
        // changes does not gather them.
        std::erase_if(state_->waiters, [](const WakeupPtr& waiter) { return waiter->spent(); });
        state_->waiters.push_back(std::move(wakeup));
      });
    }
  }

 private:
  template <class>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {
    count(+1);
  }

  // Called with the receiver's state set, or for a moved-from receiver, which counts nothing.
  void count(int step) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receivers = step > 0 ? state_->receivers + 1 : state_->receivers - 1;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiting receiver. Whether any receiver was left to see
  // it; the value is kept either way.
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    const bool delivered = state_->receivers > 0;
    state_->wake_all(lock);
    return delivered;
  }

  // The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t version = 0;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    // Outside the lock: the new receiver counts itself under it.
    return WatchReceiver<T>(state_, version);
  }

 private:
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake_all(lock);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace vendari::parts::runtime
