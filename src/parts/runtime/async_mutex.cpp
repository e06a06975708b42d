#include "parts/runtime/async_mutex.hpp"

namespace vendari::parts::runtime {

net::awaitable<void> FifoLock::acquire() {
  if (try_acquire()) co_return;
  co_await suspend([this](WakeupPtr wakeup) {
    std::unique_lock lock(mutex_);
    if (!held_) {
      held_ = true;
      lock.unlock();
      std::move(*wakeup).fire();
      return;
    }
    waiters_.push_back(std::move(wakeup));
  });
}

bool FifoLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void FifoLock::release() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The lock passes to the first waiter without ever being free.
  WakeupPtr next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  std::move(*next).fire();
}

}  // namespace vendari::parts::runtime
