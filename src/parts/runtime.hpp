#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "parts/net.hpp"

namespace vendari::parts::runtime {

using BlockingExecutor = net::thread_pool::executor_type;

// The agent's one asynchronous runtime: I/O worker threads that run every task, and a separate
// pool for work that blocks its thread (file work, and building the authentication request,
// which runs `uname` within its limit), so that such work never stalls the I/O threads. Every
// other child process is waited for by run_child on the I/O threads without blocking them, so a
// hung tool cannot take the threads that authentication needs.
class Runtime {
 public:
  // By default one I/O worker per processor core.
  explicit Runtime(std::size_t worker_threads = default_worker_threads(),
                   std::size_t blocking_threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers and joins them; tasks still running are dropped.
  ~Runtime();

  net::any_io_executor executor() { return io_.get_executor(); }
  BlockingExecutor blocking_executor() { return blocking_.get_executor(); }

  // Blocks the caller while the workers run, which is for ever unless the runtime is stopped.
  void join();
  void stop();

  static std::size_t default_worker_threads();

 private:
  void work();

  net::io_context io_;
  decltype(net::prefer(io_.get_executor(), net::execution::outstanding_work.tracked)) keep_alive_;
  net::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Runs `job` on the blocking pool and resumes the caller on its own executor with the result
// (or the exception `job` threw). Blocking work cannot be interrupted, so a cancelled caller waits
// for the job's end, and the cancellation is not handed to the pool at all: in the Boost release
// we build with, co_spawn forwards it to the other executor through a pointer into its completion
// handler, which is left dangling when the job ends before the forwarded cancellation runs there
// (seen as crashes in a pool thread under the ARM emulator).
template <class Job>
net::awaitable<std::invoke_result_t<Job&>> run_blocking(BlockingExecutor pool, Job job) {
  using Result = std::invoke_result_t<Job&>;
  // Named first: see the note on temporaries in parts/net.hpp.
  auto run = [job = std::move(job)]() mutable -> net::awaitable<Result> { co_return job(); };
  co_return co_await net::co_spawn(
      pool, std::move(run),
      net::bind_cancellation_slot(net::cancellation_slot(), net::use_awaitable));
}

// Completion handler for a detached task: a task that ends by an exception says so, with its
// name, instead of vanishing.
std::function<void(std::exception_ptr)> log_if_thrown(std::string task_name);

}  // namespace vendari::parts::runtime
