#pragma once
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

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until a value this receiver has not seen arrives (true, and it is marked seen) or the
  // sender is gone with nothing unseen left (false).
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
      co_await suspend([this](WakeupPtr wakeup) {
        std::unique_lock lock(state_->mutex);
        if (state_->version != seen_ || !state_->sender_alive) {
          lock.unlock();
          std::move(*wakeup).fire();
          return;
        }
        state_->waiters.push_back(std::move(wakeup));
      });
    }
  }

 private:
  template <class>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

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

  // Replaces the value and wakes every waiting receiver.
  void send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all(lock);
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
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
