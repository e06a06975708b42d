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
  // Whether firing would resume nothing: the waiter was cancelled, or its context shut down. A
  // parker may drop such a wakeup.
  virtual bool spent() const = 0;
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

  bool spent() const override { return !handler_; }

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

// A parked coroutine that may also be resumed by its own cancellation (the other side of a race
// in `||` finished first), from the canceller's thread while the parker may fire it from another:
// whichever comes first resumes it, with an error for the cancellation; the other finds it gone.
// Its state is shared by the parker's wakeup and the cancellation slot's handler, so neither
// outlives what it refers to.
template <class Handler>
class CancellableCore final : private ParkedHandler {
 public:
  explicit CancellableCore(Handler handler)
      : handler_(std::move(handler)),
        work_(net::prefer(net::get_associated_executor(*handler_),
                          net::execution::outstanding_work.tracked)),
        registry_(&net::use_service<ParkedHandlers>(
            net::query(net::get_associated_executor(*handler_), net::execution::context))) {
    registry_->add(this);
  }
  CancellableCore(const CancellableCore&) = delete;
  CancellableCore& operator=(const CancellableCore&) = delete;
  ~CancellableCore() override {
    std::lock_guard lock(mutex_);
    if (handler_) registry_->remove(this);
  }

  bool spent() const {
    std::lock_guard lock(mutex_);
    return !handler_;
  }

  void resume(boost::system::error_code error) {
    std::optional<Handler> handler;
    decltype(work_) work;  // let go once the handler is posted, which counts as work itself
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      registry_->remove(this);
      take(handler, work);
    }
    auto executor = net::get_associated_executor(*handler);
    net::post(executor, [handler = std::move(*handler), error]() mutable { handler(error); });
  }

 private:
  void abandon() override {
    std::optional<Handler> handler;
    decltype(work_) work;
    {
      std::lock_guard lock(mutex_);
      if (handler_) take(handler, work);
    }
    // Destroyed outside the lock: destroying the coroutine may destroy this object's owners.
  }

  // Moves the handler and its work guard out; called with the lock held and a handler here.
  template <class Work>
  void take(std::optional<Handler>& handler, Work& work) {
    handler.emplace(std::move(*handler_));
    handler_.reset();
    work.emplace(std::move(*work_));
    work_.reset();
  }

  mutable std::mutex mutex_;  // guards `handler_` and `work_`
  std::optional<Handler> handler_;
  std::optional<
      std::decay_t<decltype(net::prefer(std::declval<net::associated_executor_t<Handler>>(),
                                        net::execution::outstanding_work.tracked))>>
      work_;
  ParkedHandlers* registry_;
};

template <class Handler>
class CancellableWakeup final : public Wakeup {
 public:
  explicit CancellableWakeup(std::shared_ptr<CancellableCore<Handler>> core)
      : core_(std::move(core)) {}
  void fire() && override { core_->resume({}); }
  bool spent() const override { return core_->spent(); }

 private:
  std::shared_ptr<CancellableCore<Handler>> core_;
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

// Like `suspend`, but the wait also ends when the caller is cancelled (the other side of a race
// in `||` finished first): then it throws `operation_aborted`, and the wakeup the parker keeps is
// spent (firing it does nothing). For waits whose parker can live with a waiter that went away;
// a lock cannot, as it would be handed to nobody.
template <class Park>
net::awaitable<void> suspend_cancellable(Park park) {
  co_await net::async_initiate<const net::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, Park& parker) {
        using Handler = std::decay_t<decltype(handler)>;
        auto slot = net::get_associated_cancellation_slot(handler);
        auto core = std::make_shared<detail::CancellableCore<Handler>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign(
              [core](net::cancellation_type) { core->resume(net::error::operation_aborted); });
        }
        parker(std::make_unique<detail::CancellableWakeup<Handler>>(std::move(core)));
      },
      net::use_awaitable, std::ref(park));
}

}  // namespace vendari::parts::runtime
