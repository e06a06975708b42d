#include "parts/runtime/child_process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vendari::parts::runtime {
namespace {

std::string error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

tl::expected<Pipe, std::string> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return tl::unexpected("pipe: " + error_text(errno));
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// The program's path: as given when it names a directory, otherwise the first executable file
// of that name along PATH.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir(dirs.substr(start, end - start));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Every descriptor from `first` to `last`, one by one. close_range came with Linux 5.9, and a
// seccomp filter that does not know it may refuse it too; without it, only a loop over the
// whole range is async-signal-safe (listing /proc/self/fd allocates).
void close_each(int first, int last) {
  for (int fd = first; fd <= last; ++fd) ::close(fd);
}

// Closes the descriptors from `first` up to `last`, or to the end when `last` is absent; the
// loop that stands in for close_range stops at `highest`, the open-files limit.
void close_descriptors(int first, std::optional<int> last, int highest, bool singly) {
  const int loop_end = last.value_or(highest);
  if (first > loop_end) return;
  const unsigned range_end = last ? static_cast<unsigned>(*last) : ~0U;
  if (singly || ::close_range(static_cast<unsigned>(first), range_end, 0) != 0) {
    close_each(first, loop_end);
  }
}

// In the child between fork and exec only async-signal-safe calls are allowed: everything is
// prepared beforehand, and a failure is written to `report` as an errno value.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             const char* directory, int out, int err, int report, int highest_fd,
                             bool close_singly) {
  const int in = ::open("/dev/null", O_RDONLY);  // closed below with the rest
  int error = 0;
  // A process group of its own, so that a child over its time limit is stopped together with
  // whatever it started.
  if (::setpgid(0, 0) != 0 || in < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
      ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
      (directory != nullptr && ::chdir(directory) != 0)) {
    error = errno;
  } else {
    // The agent's own sockets and files stay out of the child, also those it opened without
    // close-on-exec; `report` closes itself on exec.
    close_descriptors(3, report - 1, highest_fd, close_singly);
    close_descriptors(report + 1, std::nullopt, highest_fd, close_singly);
    ::execve(program, argv, envp);
    error = errno;
  }
  [[maybe_unused]] const auto ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// The highest descriptor number the agent can hold: one below the open-files limit. Taken
// before the fork, as getrlimit is not among the calls a forked child may make. A limit the
// kernel would never reach is cut to the kernel's own default ceiling (nr_open).
int highest_descriptor() {
  constexpr rlim_t kCeiling = 1 << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return static_cast<int>(kCeiling) - 1;
  const rlim_t count =
      limit.rlim_cur == RLIM_INFINITY ? kCeiling : std::min(limit.rlim_cur, kCeiling);
  return static_cast<int>(count) - 1;
}

// A child that has been started: its process (also its process group) and the read ends of its
// outputs.
struct Started {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

// Collects an ended child's status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Forks and executes. Blocks only until the child has executed the program or failed to.
tl::expected<Started, std::string> start_child(const std::vector<std::string>& argv,
                                               const ChildOptions& options) {
  if (argv.empty()) return tl::unexpected(std::string("no program given"));
  const auto program = find_program(argv[0]);
  if (!program) return tl::unexpected(argv[0] + ": not found");
  auto out = make_pipe();
  if (!out) return tl::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return tl::unexpected(err.error());
  auto report = make_pipe();  // closed by a successful exec, thanks to O_CLOEXEC
  if (!report) return tl::unexpected(report.error());

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.environment) {
    for (const auto& entry : *options.environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
  }
  const std::string directory =
      options.working_directory ? options.working_directory->string() : "";

  const int highest_fd = highest_descriptor();
  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected("fork: " + error_text(errno));
  if (pid == 0) {
    exec_child(program->c_str(), args.data(), options.environment ? env.data() : environ,
               options.working_directory ? directory.c_str() : nullptr, out->write.get(),
               err->write.get(), report->write.get(), highest_fd, options.close_descriptors_singly);
  }
  // The child does the same; done here too, the group exists before the parent may signal it.
  // Once the child has executed the program, this fails harmlessly.
  (void)::setpgid(pid, pid);

  // Our copies of the write ends must go, or the pipes never report the end.
  out->write.reset();
  err->write.reset();
  report->write.reset();
  int exec_error = 0;
  ssize_t reported = 0;
  do {
    reported = ::read(report->read.get(), &exec_error, sizeof exec_error);
  } while (reported < 0 && errno == EINTR);
  if (reported > 0) {
    (void)reap(pid);  // it has reported and exits at once
    return tl::unexpected(argv[0] + ": " + error_text(exec_error));
  }
  return Started{.pid = pid, .out = std::move(out->read), .err = std::move(err->read)};
}

// A descriptor that turns readable once the child has ended. It does not reap the child: the
// child stays a zombie until the run is over, which keeps its number, the number of its process
// group, from going to another process while the run may still signal the group.
tl::expected<Fd, std::string> watch_exit(pid_t pid, bool with_thread) {
#ifdef SYS_pidfd_open
  if (!with_thread) {
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by itself
    if (pidfd >= 0) return Fd(static_cast<int>(pidfd));
    // Kernels before 5.3 have no pidfds, and a seccomp filter may refuse them: a thread waits.
  }
#else
  (void)with_thread;
#endif
  auto notice = make_pipe();
  if (!notice) return tl::unexpected(notice.error());
  try {
    std::thread([pid, write_end = std::move(notice->write)]() mutable {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      write_end.reset();  // the end of file is the notice
    }).detach();
  } catch (const std::system_error& error) {
    return tl::unexpected(std::string("cannot wait for the child: ") + error.what());
  }
  return std::move(notice->read);
}

// For a child that outlived SIGKILL (held in the kernel, or not ours to signal): a thread of its
// own collects it whenever it ends.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] { (void)reap(pid); }).detach();
  } catch (const std::system_error&) {
    // It stays a zombie; nothing else is lost.
  }
}

// Both outputs, read as they come, and the child's end.
class Watch {
 public:
  Watch(const net::any_io_executor& executor, Started& started, Fd exit_notice)
      : out_{net::posix::stream_descriptor(executor, started.out.release())},
        err_{net::posix::stream_descriptor(executor, started.err.release())},
        exit_(executor, exit_notice.release()) {}

  bool exited() const { return exited_; }
  bool over() const { return out_.ended && err_.ended && exited_; }
  std::string take_output() { return std::move(out_.text); }
  std::string take_error() { return std::move(err_.text); }

  // Until the run is over, or until `deadline`; true when it is over.
  net::awaitable<bool> wait_until(Clock& clock, Clock::SteadyTime deadline) {
    using namespace net::experimental::awaitable_operators;
    if (!over()) {
      co_await ((read(out_) && read(err_) && wait_for_exit()) || clock.sleep_until(deadline));
    }
    co_return over();
  }
  // Until the child has ended, or until `deadline`, whatever its outputs do.
  net::awaitable<void> wait_for_exit_until(Clock& clock, Clock::SteadyTime deadline) {
    using namespace net::experimental::awaitable_operators;
    if (!exited_) co_await (wait_for_exit() || clock.sleep_until(deadline));
  }

 private:
  struct Output {
    net::posix::stream_descriptor pipe;
    std::string text;
    bool ended = false;
  };

  // Reading stops when the wait is called off, and may go on in a later wait.
  static net::awaitable<void> read(Output& output) {
    std::array<char, 4096> buffer{};
    while (!output.ended) {
      const auto [error, count] = co_await output.pipe.async_read_some(
          net::buffer(buffer), net::as_tuple(net::use_awaitable));
      output.text.append(buffer.data(), count);
      if (error == net::error::operation_aborted) co_return;
      if (error) output.ended = true;  // the end of file, or a pipe that cannot be read on
    }
  }
  net::awaitable<void> wait_for_exit() {
    if (exited_) co_return;
    const auto [error] = co_await exit_.async_wait(net::posix::stream_descriptor::wait_read,
                                                   net::as_tuple(net::use_awaitable));
    if (!error) exited_ = true;
  }

  Output out_;
  Output err_;
  net::posix::stream_descriptor exit_;
  bool exited_ = false;
};

std::string describe(Clock::Duration limit) {
  using namespace std::chrono;
  if (limit % seconds(1) == Clock::Duration::zero()) {
    return std::to_string(duration_cast<seconds>(limit).count()) + " s";
  }
  return std::to_string(duration_cast<milliseconds>(limit).count()) + " ms";
}

}  // namespace

net::awaitable<tl::expected<ChildResult, std::string>> run_child(Clock& clock,
                                                                 std::vector<std::string> argv,
                                                                 Clock::Duration limit,
                                                                 ChildOptions options) {
  const auto deadline = clock.steady_now() + limit;
  auto started = start_child(argv, options);
  if (!started) co_return tl::unexpected(std::move(started.error()));
  const pid_t pid = started->pid;
  auto exit_notice = watch_exit(pid, options.watch_exit_with_thread);
  if (!exit_notice) {
    (void)::kill(-pid, SIGKILL);
    (void)reap(pid);
    co_return tl::unexpected(argv[0] + ": " + exit_notice.error());
  }
  Watch watch(co_await net::this_coro::executor, *started, std::move(*exit_notice));

  if (co_await watch.wait_until(clock, deadline)) {
    const int status = reap(pid);
    co_return ChildResult{
        .exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
        .standard_output = watch.take_output(),
        .standard_error = watch.take_error()};
  }

  // SIGTERM first: sudo passes it on to the command it runs as root, which the agent may not
  // signal itself, and a tool may undo what it had half done. The outputs closing shows that the
  // processes holding them are gone, so the grace is cut short when all have gone.
  (void)::kill(-pid, SIGTERM);
  (void)co_await watch.wait_until(clock, clock.steady_now() + options.stop_grace);
  (void)::kill(-pid, SIGKILL);
  co_await watch.wait_for_exit_until(clock, clock.steady_now() + options.stop_grace);
  if (watch.exited()) {
    (void)reap(pid);
  } else {
    reap_later(pid);
  }
  // The outputs are given up here, also when a process that left the group still holds them.
  co_return tl::unexpected(argv[0] + ": did not end within " + describe(limit) +
                           ", so it was stopped");
}

tl::expected<ChildResult, std::string> run_child_blocking(std::vector<std::string> argv,
                                                          Clock::Duration limit,
                                                          ChildOptions options) {
  net::io_context io(1);
  SystemClock clock;
  std::optional<tl::expected<ChildResult, std::string>> result;
  std::exception_ptr thrown;
  net::co_spawn(io, run_child(clock, std::move(argv), limit, std::move(options)),
                [&](std::exception_ptr error, tl::expected<ChildResult, std::string> outcome) {
                  thrown = error;
                  result = std::move(outcome);
                });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

}  // namespace vendari::parts::runtime
