#include "parts/runtime/child_process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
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

// In the child between fork and exec only async-signal-safe calls are allowed: everything is
// prepared beforehand, and a failure is written to `report` as an errno value.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             const char* directory, int out, int err, int report) {
  const int in = ::open("/dev/null", O_RDONLY);
  int error = 0;
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(err, STDERR_FILENO) < 0 || (directory != nullptr && ::chdir(directory) != 0)) {
    error = errno;
  } else {
    // The agent's own sockets and files stay out of the child; `report` closes itself on exec.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    ::execve(program, argv, envp);
    error = errno;
  }
  [[maybe_unused]] const auto ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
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

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected("fork: " + error_text(errno));
  if (pid == 0) {
    exec_child(program->c_str(), args.data(), options.environment ? env.data() : environ,
               options.working_directory ? directory.c_str() : nullptr, out->write.get(),
               err->write.get(), report->write.get());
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
