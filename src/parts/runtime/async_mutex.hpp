#pragma once
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "parts/net.hpp"
#include "parts/runtime/wakeup.hpp"

namespace vendari::parts::runtime {

// A lock for coroutines that grants itself strictly in the order it was asked for. Releasing
// hands the lock straight to the longest waiter, so a task that releases and asks again queues
// behind everyone already waiting.
class FifoLock {
 public:
  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  net::awaitable<void> acquire();
  bool try_acquire();
  void release();

 private:
  std::mutex mutex_;  // guards the two fields; never held across a suspension
  bool held_ = false;
  std::deque<WakeupPtr> waiters_;
};

// A value that tasks share and reach only through a held lock:
//   auto mode = co_await connection_mode.lock();
//   *mode = ConnectionMode::Online;
// A small plain value (a flag, a mode, a count) is also watched: whoever releases the lock
// having left the value different from what it found calls the callbacks given to `on_change`,
// so a task can wait for a change instead of looking again and again.
template <class T>
class AsyncMutex {
  static constexpr bool kWatched = std::is_trivially_copyable_v<T> && std::equality_comparable<T>;

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), found_(other.found_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
        found_ = other.found_;
      }
      return *this;
    }
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Releases early; the guard is empty afterwards.
    void unlock() {
      if (!owner_) return;
      AsyncMutex* owner = std::exchange(owner_, nullptr);
      bool changed = false;
      if constexpr (kWatched) changed = !(owner->value_ == found_);
      owner->lock_.release();
      if (changed) owner->announce();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex& owner) : owner_(&owner) {
      if constexpr (kWatched) found_ = owner.value_;
    }
    AsyncMutex* owner_;
    // The value as the lock found it, for a watched value.
    [[no_unique_address]] std::conditional_t<kWatched, T, std::monostate> found_{};
  };

  // Stops the calls of one `on_change` when it goes; must not outlive its mutex.
  class Subscription {
   public:
    Subscription(Subscription&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription() {
      if (owner_) owner_->unsubscribe(id_);
    }

   private:
    friend class AsyncMutex;
    Subscription(AsyncMutex& owner, std::uint64_t id) : owner_(&owner), id_(id) {}
    AsyncMutex* owner_;
    std::uint64_t id_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  net::awaitable<Guard> lock() {
    co_await lock_.acquire();
    co_return Guard(*this);
  }

  std::optional<Guard> try_lock() {
    if (!lock_.try_acquire()) return std::nullopt;
    return Guard(*this);
  }

  // Calls `callback` after each release that changed the value, on the releasing thread, with
  // no lock held; the callback must not block (a Notice's notify, say).
  Subscription on_change(std::function<void()> callback) requires kWatched {
    std::lock_guard lock(listeners_mutex_);
    const std::uint64_t id = ++last_listener_;
    listeners_.emplace_back(id, std::move(callback));
    return Subscription(*this, id);
  }

 private:
  void announce() {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(listeners_mutex_);
      for (const auto& listener : listeners_) calls.push_back(listener.second);
    }
    for (const auto& call : calls) call();
  }
  void unsubscribe(std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [id](const auto& listener) { return listener.first == id; });
  }

  FifoLock lock_;
  T value_;
  std::mutex listeners_mutex_;
  std::uint64_t last_listener_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
};

// A flag that tasks share, e.g. whether the running program-logs task is current (false asks
// for its restart).
using SharedFlag = std::shared_ptr<AsyncMutex<bool>>;

}  // namespace vendari::parts::runtime
