#include "parts/runtime/notice.hpp"

#include <utility>

namespace vendari::parts::runtime {

Notice::Notice(net::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

void Notice::notify() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pending) return;  // a wake-up is already on its way
    state_->pending = true;
  }
  // The timer is not safe to touch from another thread: its wait is ended on its executor.
  net::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

net::awaitable<void> Notice::wait() const {
  const auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (std::exchange(state->pending, false)) co_return;
    }
    state->timer.expires_at(net::steady_timer::time_point::max());
    co_await state->timer.async_wait(net::as_tuple(net::use_awaitable));
    // Ended by a notify, or by the waiter's own cancellation (the other side of a race won).
    const auto cancellation = co_await net::this_coro::cancellation_state;
    if (cancellation.cancelled() != net::cancellation_type::none) co_return;
  }
}

}  // namespace vendari::parts::runtime
