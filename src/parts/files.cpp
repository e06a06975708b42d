#include "parts/files.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vendari::parts::files {

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

tl::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                             std::string_view text, const ReplaceOptions& options) {
  using Result = tl::expected<void, std::string>;
  struct stat old_file {};
  const bool keep_old = !options.mode && ::stat(target.c_str(), &old_file) == 0;

  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  // Not named after the target: a long file name would push it past the system's limit.
  std::string temporary = (directory / ".saving-XXXXXX").string();
  const int fd = ::mkstemp(temporary.data());  // created with mode 0600
  if (fd < 0)
    return Result(tl::unexpect, "cannot create " + temporary + ": " + system_error_text(errno));

  auto fail = [&](const std::string& what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return Result(tl::unexpect, what + ": " + system_error_text(error));
  };

  if (options.mode) {
    if (::fchmod(fd, *options.mode) != 0) return fail("cannot set permissions of " + temporary);
  } else if (keep_old) {
    if (::fchmod(fd, old_file.st_mode & 07777) != 0)
      return fail("cannot set permissions of " + temporary);
    // Only root may hand a file to another owner; keeping root's own file needs nothing.
    if ((old_file.st_uid != ::geteuid() || old_file.st_gid != ::getegid()) &&
        ::fchown(fd, old_file.st_uid, old_file.st_gid) != 0 && errno != EPERM) {
      return fail("cannot set the owner of " + temporary);
    }
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + temporary);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return fail("cannot flush " + temporary);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return Result(tl::unexpect, "cannot close " + temporary + ": " + system_error_text(error));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return Result(tl::unexpect, "cannot rename " + temporary + " to " + target.string() + ": " +
                                    system_error_text(error));
  }
  if (options.sync_directory) {
    // Failing here still leaves a complete file, old or new.
    if (const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir_fd >= 0) {
      ::fsync(dir_fd);
      ::close(dir_fd);
    }
  }
  return Result();
}

}  // namespace vendari::parts::files
