#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "parts/net.hpp"

namespace vendari::parts::runtime {

// The parked continuation of a suspended coroutine. Firing it resumes the coroutine on its own
// executor, never inline, so whoever fires it may hold a lock.
class Wakeup {
 public:
  virtual ~Wakeup() = default;
  virtual void fire() && = 0;
};
using WakeupPtr = std::unique_ptr<Wakeup>;

namespace detail {

class ParkedHandler {
 public:
  virtual ~ParkedHandler() = default;
  // Destroys the parked coroutine without resuming it.
  virtual void abandon() = 0;
};

// Keeps track of the coroutines parked on the executors of one execution context, so that they
// are destroyed when the context shuts down, as asio destroys its own pending operations. Without
// this, a task parked on a lock inside an object that the task itself keeps alive would never be
// freed.
class ParkedHandlers final : public net::execution_context::service {
 public:
  using key_type = ParkedHandlers;
  static inline net::execution_context::id id;

  explicit ParkedHandlers(net::execution_context& context)
      : net::execution_context::service(context) {}

  void add(ParkedHandler* handler) {
    std::lock_guard lock(mutex_);
    parked_.insert(handler);
  }
  void remove(ParkedHandler* handler) {
    std::lock_guard lock(mutex_);
    parked_.erase(handler);
  }

 private:
  void shutdown() override {
    // One at a time: abandoning one coroutine can fire or destroy others.
    for (;;) {
      ParkedHandler* next = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (parked_.empty()) return;
        next = *parked_.begin();
        parked_.erase(parked_.begin());
      }
      next->abandon();
    }
  }

  std::mutex mutex_;
  std::unordered_set<ParkedHandler*> parked_;
};

template <class Handler>
class HandlerWakeup final : public Wakeup, private ParkedHandler {
 public:
  explicit HandlerWakeup(Handler handler)
      : handler_(std::move(handler)),
        // Keeps the executor's context running while the coroutine is parked.
        work_(net::prefer(net::get_associated_executor(*handler_),
                          net::execution::outstanding_work.tracked)),
        registry_(&net::use_service<ParkedHandlers>(
            net::query(net::get_associated_executor(*handler_), net::execution::context))) {
    registry_->add(this);
  }
  HandlerWakeup(const HandlerWakeup&) = delete;
  HandlerWakeup& operator=(const HandlerWakeup&) = delete;
  ~HandlerWakeup() override {
    if (handler_) registry_->remove(this);
  }

  void fire() && override {
    if (!handler_) return;  // its context has shut down
    registry_->remove(this);
    auto handler = std::move(*handler_);
    handler_.reset();
    auto executor = net::get_associated_executor(handler);
    net::post(executor, std::move(handler));
  }

 private:
  void abandon() override {
    // Moved out first: destroying the coroutine may destroy this object's owner.
    auto handler = std::move(handler_);
    handler_.reset();
    auto work = std::move(work_);
    (void)handler;
    (void)work;
  }

  std::optional<Handler> handler_;
  std::optional<
      std::decay_t<decltype(net::prefer(std::declval<net::associated_executor_t<Handler>>(),
                                        net::execution::outstanding_work.tracked))>>
      work_;
  ParkedHandlers* registry_;
};

}  // namespace detail

// Suspends the calling coroutine and hands its Wakeup to `park`, which either keeps it for later
// or fires it at once. Not cancellable: a parked coroutine waits until it is fired.
template <class Park>
net::awaitable<void> suspend(Park park) {
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [](auto handler, Park& parker) {
        using Handler = std::decay_t<decltype(handler)>;
        parker(std::make_unique<detail::HandlerWakeup<Handler>>(std::move(handler)));
      },
      net::use_awaitable, std::ref(park));
}

}  // namespace vendari::parts::runtime
