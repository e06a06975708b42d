#include "parts/runtime/child_process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Reads both pipes until the child closes them; reading only one could leave the child blocked
// on a full other pipe.
void drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  std::array<char, 4096> buffer{};
  std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out_text, &err_text};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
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
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(err, STDERR_FILENO) < 0 || (directory != nullptr && ::chdir(directory) != 0)) {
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

}  // namespace

tl::expected<ChildResult, std::string> run_child(const std::vector<std::string>& argv,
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

  // Our copies of the write ends must go, or the pipes never report the end.
  out->write.reset();
  err->write.reset();
  report->write.reset();
  int exec_error = 0;
  ssize_t reported = 0;
  do {
    reported = ::read(report->read.get(), &exec_error, sizeof exec_error);
  } while (reported < 0 && errno == EINTR);

  ChildResult result;
  if (reported <= 0) drain(out->read, err->read, result.standard_output, result.standard_error);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected("waitpid: " + error_text(errno));
  }
  if (reported > 0) return tl::unexpected(argv[0] + ": " + error_text(exec_error));
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace vendari::parts::runtime
