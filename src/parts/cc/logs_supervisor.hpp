#pragma once
#include <functional>
#include <optional>
#include <string>

#include "parts/cc/cc_global.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/net.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/runtime/notice.hpp"
#include "parts/runtime/watch.hpp"

// Keeps log streaming current: one program-logs task runs while the agent is online, and it is
// replaced whenever `program_logs_current` has been cleared.
namespace vendari::parts::cc::logs_supervisor {

// A started task, to learn whether and how it ended.
class TaskHandle {
 public:
  bool ended() const;
  // Waits for the task's end: nothing for a normal end, otherwise what made it fail.
  net::awaitable<std::optional<std::string>> join();

 private:
  struct End {
    bool ended = false;
    std::optional<std::string> failure;
  };
  friend TaskHandle spawn_task(net::any_io_executor executor, net::awaitable<void> task);
  explicit TaskHandle(runtime::WatchReceiver<End> end) : end_(std::move(end)) {}

  runtime::WatchReceiver<End> end_;
};

// Starts `task` on `executor`, detached but for its handle. A task dropped before its end (its
// executor shut down) counts as failed.
TaskHandle spawn_task(net::any_io_executor executor, net::awaitable<void> task);

// Starts the program-logs task on a strand of the shared executor.
TaskHandle send_program_logs(program_logs::ShutdownReceiver shutdown, cc_global::Shared shared);

// How the supervisor starts a program-logs task with its shutdown receiver.
using ProgramLogsStarter = std::function<TaskHandle(program_logs::ShutdownReceiver)>;

struct SupervisorTimings {
  // A task that ended by itself is started again at most this often.
  runtime::Clock::Duration restart_spacing;
};

// The supervisor's task; never returns. It looks at the mode and the flag at its start and then
// whenever one of them has changed, the running task has ended, or an ended task's restart
// spacing has run out, and sleeps otherwise. Takes one lock at a time, never across waiting for
// the program-logs task to end. Runs on a strand or a single thread.
net::awaitable<void> supervise_program_logs(runtime::Clock& clock, SupervisorTimings timings,
                                            cc_global::SharedConnectionMode connection_mode,
                                            runtime::SharedFlag program_logs_current,
                                            ProgramLogsStarter start);

}  // namespace vendari::parts::cc::logs_supervisor
