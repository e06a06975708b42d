#include "parts/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parts/logging.hpp"

namespace vendari::parts::files {
namespace {

// Temporaries are this prefix and the six letters or digits that mkstemp puts in place of
// "XXXXXX". Not named after the target: a long file name would push it past the system's limit.
constexpr std::string_view kTemporaryPrefix = ".saving-";
constexpr std::size_t kTemporarySuffixLength = 6;
// As many links as the kernel itself follows before it answers ELOOP.
constexpr int kMaxLinkHops = 40;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::files");
  return instance;
}

bool is_temporary_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporarySuffixLength ||
      !name.starts_with(kTemporaryPrefix)) {
    return false;
  }
  const auto suffix = name.substr(kTemporaryPrefix.size());
  return std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The file that `target` finally names: `target` itself unless it is a symbolic link, otherwise
// the end of the chain of links, each relative one read from its own link's directory. Writing
// a temporary beside the link and renaming it over the link would turn the link into a file.
tl::expected<std::filesystem::path, std::string> final_target(const std::filesystem::path& target) {
  std::filesystem::path current = target;
  for (int hops = 0;; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      const int error = errno;
      // Not there at all: a new file, made where it was asked for (or refused by mkstemp).
      if (hops == 0) return current;
      if (error == ENOENT) {
        return tl::unexpected(target.string() + " is a symbolic link to " + current.string() +
                              ", which does not exist");
      }
      return tl::unexpected("cannot follow the symbolic link " + target.string() + " to " +
                            current.string() + ": " + system_error_text(error));
    }
    if (!S_ISLNK(info.st_mode)) return current;
    if (hops == kMaxLinkHops) {
      return tl::unexpected("cannot follow the symbolic link " + target.string() + ": " +
                            system_error_text(ELOOP));
    }
    std::error_code error;
    const auto link = std::filesystem::read_symlink(current, error);
    if (error) {
      return tl::unexpected("cannot read the symbolic link " + current.string() + ": " +
                            error.message());
    }
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
}

}  // namespace

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

tl::expected<TemporaryFile, std::string> create_temporary(const std::filesystem::path& directory) {
  std::string pattern = (directory / kTemporaryPrefix).string() + "XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return tl::unexpected(system_error_text(errno));
  return TemporaryFile{.fd = fd, .path = std::move(pattern)};
}

tl::expected<void, std::string> replace_file(const std::filesystem::path& requested,
                                             std::string_view text, const ReplaceOptions& options) {
  using Result = tl::expected<void, std::string>;
  const auto resolved = final_target(requested);
  if (!resolved) return Result(tl::unexpect, resolved.error());
  const std::filesystem::path& target = *resolved;
  struct stat old_file {};
  const bool keep_old = !options.mode && ::stat(target.c_str(), &old_file) == 0;

  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  // It keeps its 0600 while it holds the content, so that a copy a crash leaves behind (of the
  // configuration, with the agent secret) is the owner's only.
  auto created = create_temporary(directory);
  if (!created) {
    return Result(tl::unexpect, "cannot create a temporary file in " + directory.string() + ": " +
                                    created.error());
  }
  const int fd = created->fd;
  const std::string temporary = created->path.string();

  auto fail = [&](const std::string& what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return Result(tl::unexpect, what + ": " + system_error_text(error));
  };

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

  // The final bits and owner come last. They need no flush of their own: the file system
  // records them before the rename that follows.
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

std::vector<std::string> remove_stale_temporaries(const std::filesystem::path& directory) {
  std::vector<std::string> removed;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) {
    if (error != std::errc::no_such_file_or_directory) {
      logger()->warn("cannot look for stale temporary files in {}: {}", directory.string(),
                     error.message());
    }
    return removed;
  }
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!is_temporary_name(name)) continue;
    // symlink_status: a link of that name is not ours and is left alone, as is its target.
    std::error_code kind_error;
    if (!std::filesystem::is_regular_file(entry.symlink_status(kind_error))) continue;
    if (::unlink(entry.path().c_str()) != 0) {
      logger()->warn("cannot remove the stale temporary file {} in {}: {}", name,
                     directory.string(), system_error_text(errno));
      continue;
    }
    logger()->warn("Removed {} from {}, left by a save that was interrupted", name,
                   directory.string());
    removed.push_back(name);
  }
  return removed;
}

tl::expected<std::string, std::string> read_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected("cannot open: " + system_error_text(errno));
  std::string text;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return tl::unexpected("cannot read: " + system_error_text(error));
    }
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

}  // namespace vendari::parts::files
