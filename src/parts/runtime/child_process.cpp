#include "parts/runtime/child_process.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

}  // namespace

tl::expected<ChildResult, std::string> run_child(const std::vector<std::string>& argv,
                                                 const ChildOptions& options) {
  if (argv.empty()) return tl::unexpected(std::string("no program given"));
  auto out = make_pipe();
  if (!out) return tl::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return tl::unexpected(err.error());

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  if (options.working_directory) {
    ::posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
  }

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.environment) {
    for (const auto& entry : *options.environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
  }

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                                     options.environment ? env.data() : environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return tl::unexpected(argv[0] + ": " + error_text(spawned));

  // Our copies of the write ends must go, or the pipes never report the end.
  out->write.reset();
  err->write.reset();
  ChildResult result;
  drain(out->read, err->read, result.standard_output, result.standard_error);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected("waitpid: " + error_text(errno));
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace vendari::parts::runtime
