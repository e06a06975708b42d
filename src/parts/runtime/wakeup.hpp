#pragma once
#include <memory>
#include <type_traits>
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
template <class Handler>
class HandlerWakeup final : public Wakeup {
 public:
  explicit HandlerWakeup(Handler handler)
      : handler_(std::move(handler)),
        // Keeps the executor's context running while the coroutine is parked.
        work_(net::prefer(net::get_associated_executor(handler_),
                          net::execution::outstanding_work.tracked)) {}

  void fire() && override {
    auto executor = net::get_associated_executor(handler_);
    net::post(executor, std::move(handler_));
  }

 private:
  Handler handler_;
  std::decay_t<decltype(net::prefer(std::declval<net::associated_executor_t<Handler>>(),
                                    net::execution::outstanding_work.tracked))>
      work_;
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
