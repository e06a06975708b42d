#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Releases early; the guard is empty afterwards.
    void unlock() {
      if (owner_) std::exchange(owner_, nullptr)->lock_.release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex& owner) : owner_(&owner) {}
    AsyncMutex* owner_;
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

 private:
  FifoLock lock_;
  T value_;
};

// A flag that tasks share, e.g. whether the running program-logs task is current (false asks
// for its restart).
using SharedFlag = std::shared_ptr<AsyncMutex<bool>>;

}  // namespace vendari::parts::runtime
