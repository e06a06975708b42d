#include "parts/cc/logs_supervisor.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "parts/errors.hpp"
#include "parts/logging.hpp"

namespace vendari::parts::cc::logs_supervisor {
namespace {

using namespace net::experimental::awaitable_operators;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::cc_handler");
  return instance;
}

// The log lines of one way of stopping the task.
struct StopLines {
  std::string_view signal_sent;
  std::string_view stopped;
};
constexpr StopLines kGoingAutonomous{"Sent shutdown signal to program logs task.",
                                     "Program logs task stopped gracefully."};
constexpr StopLines kRestarting{
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping "
    "or starting of programs",
    "Program logs task stopped gracefully and will be restarted."};

struct Running {
  TaskHandle task;
  runtime::WatchSender<bool> shutdown;
  runtime::Clock::SteadyTime started;
};

class Supervisor {
 public:
  Supervisor(runtime::Clock& clock, SupervisorTimings timings,
             cc_global::SharedConnectionMode connection_mode,
             runtime::SharedFlag program_logs_current, ProgramLogsStarter start,
             runtime::Notice notice)
      : clock_(clock),
        timings_(timings),
        connection_mode_(std::move(connection_mode)),
        program_logs_current_(std::move(program_logs_current)),
        start_(std::move(start)),
        notice_(std::move(notice)) {}

  // When a task that ended by itself may be started again; nothing while none has ended.
  std::optional<runtime::Clock::SteadyTime> restart_due() const {
    if (!running_ || !running_->task.ended()) return std::nullopt;
    return running_->started + timings_.restart_spacing;
  }

  net::awaitable<void> tick() {
    auto mode_lock = co_await connection_mode_->lock();
    const auto mode = *mode_lock;
    mode_lock.unlock();
    if (mode == cc_global::ConnectionMode::Autonomous) {
      if (running_) co_await stop(kGoingAutonomous);
      co_return;
    }

    auto flag_lock = co_await program_logs_current_->lock();
    const bool current = *flag_lock;
    flag_lock.unlock();
    if (!current) {
      if (running_) co_await stop(kRestarting);
      co_await start();
    } else if (!running_) {
      co_await start();
    } else if (running_->task.ended() &&
               clock_.steady_now() - running_->started >= timings_.restart_spacing) {
      // It ended by itself (a failed request for the programs, say): without a new one, logs
      // would stay unsent until something unrelated asked for a restart.
      co_await stop(kRestarting);
      co_await start();
    }
  }

 private:
  net::awaitable<void> stop(const StopLines& lines) {
    Running running = std::move(*running_);
    running_.reset();
    if (running.shutdown.send(true)) logger()->debug("{}", lines.signal_sent);
    const auto failure = co_await running.task.join();
    if (failure) {
      logger()->error("Program logs task failed to finish gracefully: {}", *failure);
    } else {
      logger()->debug("{}", lines.stopped);
    }
  }

  net::awaitable<void> start() {
    runtime::WatchSender<bool> shutdown(false);
    {
      auto flag = co_await program_logs_current_->lock();
      *flag = true;
    }
    auto receiver = shutdown.subscribe();
    auto task = start_(std::move(receiver));
    // Its end is news for the supervisor, whoever ends it.
    // Named first: see the note on temporaries in parts/net.hpp.
    const auto executor = co_await net::this_coro::executor;
    auto announcement = announce_end(task, notice_);
    net::co_spawn(executor, std::move(announcement), net::detached);
    running_.emplace(Running{std::move(task), std::move(shutdown), clock_.steady_now()});
  }

  static net::awaitable<void> announce_end(TaskHandle task, runtime::Notice notice) {
    co_await task.join();
    notice.notify();
  }

  runtime::Clock& clock_;
  const SupervisorTimings timings_;
  const cc_global::SharedConnectionMode connection_mode_;
  const runtime::SharedFlag program_logs_current_;
  const ProgramLogsStarter start_;
  const runtime::Notice notice_;
  std::optional<Running> running_;
};

}  // namespace

bool TaskHandle::ended() const {
  return end_.borrow().ended;
}

net::awaitable<std::optional<std::string>> TaskHandle::join() {
  for (;;) {
    const auto end = end_.borrow_and_update();
    if (end.ended) co_return end.failure;
    const bool changed = co_await end_.changed();
    if (!changed) {
      const auto last = end_.borrow();
      if (last.ended) co_return last.failure;
      co_return "the task was dropped before it ended";
    }
  }
}

TaskHandle spawn_task(net::any_io_executor executor, net::awaitable<void> task) {
  auto end = std::make_shared<runtime::WatchSender<TaskHandle::End>>(TaskHandle::End{});
  TaskHandle handle(end->subscribe());
  net::co_spawn(std::move(executor), std::move(task), [end](std::exception_ptr thrown) {
    std::optional<std::string> failure;
    if (thrown) failure = errors::exception_text(thrown);
    end->send(TaskHandle::End{.ended = true, .failure = std::move(failure)});
  });
  return handle;
}

TaskHandle send_program_logs(program_logs::ShutdownReceiver shutdown, cc_global::Shared shared) {
  auto strand = net::make_strand(shared.executor);
  return spawn_task(std::move(strand),
                    program_logs::start_program_logs(std::move(shutdown), shared));
}

net::awaitable<void> supervise_program_logs(runtime::Clock& clock, SupervisorTimings timings,
                                            cc_global::SharedConnectionMode connection_mode,
                                            runtime::SharedFlag program_logs_current,
                                            ProgramLogsStarter start) {
  // Woken by what a look would find changed: the mode written, the flag cleared (or set), a task
  // ended, and the restart spacing of an ended task run out. Nothing else wakes it.
  const auto executor = co_await net::this_coro::executor;
  const runtime::Notice notice(executor);
  const auto mode_changes = connection_mode->on_change([notice] { notice.notify(); });
  const auto flag_changes = program_logs_current->on_change([notice] { notice.notify(); });
  // The parameters keep the mode and the flag alive until the subscriptions above are gone.
  Supervisor supervisor(clock, timings, connection_mode, program_logs_current, std::move(start),
                        notice);
  for (;;) {
    co_await supervisor.tick();
    if (const auto due = supervisor.restart_due()) {
      co_await (notice.wait() || clock.sleep_until(*due));
    } else {
      co_await notice.wait();
    }
  }
}

}  // namespace vendari::parts::cc::logs_supervisor
