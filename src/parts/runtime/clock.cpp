#include "parts/runtime/clock.hpp"

namespace vendari::parts::runtime {

net::awaitable<void> SystemClock::sleep_until(SteadyTime deadline) {
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  // A cancelled wait ends the sleep early, as any other timed operation would.
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

net::awaitable<void> every(Clock& clock, Clock::Duration period,
                           std::function<net::awaitable<void>()> tick) {
  auto next = clock.steady_now();
  for (;;) {
    co_await tick();
    next += period;  // a slow tick leaves `next` in the past: the next one starts at once
    co_await clock.sleep_until(next);
  }
}

}  // namespace vendari::parts::runtime
