#pragma once
#include <memory>
#include <mutex>

#include "parts/net.hpp"

namespace vendari::parts::runtime {

// A wake-up call for one task that waits for something to happen instead of looking on a clock:
// whoever changes what the task watches calls `notify`, from any thread, and the task's `wait`
// returns once a call has come since its last wait returned (at once when one came meanwhile,
// so nothing between a look and the next wait is lost). Several calls before a wait count as
// one. The wait can be cancelled, so it can race with a clock in `||`. The waiting task runs on
// the notice's executor, which must be a strand or a single thread; copies share the notice.
class Notice {
 public:
  explicit Notice(net::any_io_executor executor);

  void notify() const;
  net::awaitable<void> wait() const;

 private:
  struct State {
    explicit State(net::any_io_executor executor)
        : timer(std::move(executor), net::steady_timer::time_point::max()) {}
    std::mutex mutex;  // guards `pending`; the timer is touched on its executor only
    bool pending = false;
    net::steady_timer timer;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vendari::parts::runtime
