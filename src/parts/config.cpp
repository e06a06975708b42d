#include "parts/config.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parts/errors.hpp"
#include "parts/logging.hpp"

namespace vendari::parts::config {
namespace {

using errors::ErrorCode;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::config");
  return instance;
}

[[noreturn]] void fatal(ErrorCode kind) {
  errors::fatal_error(errors::error_line(kind));
}

[[noreturn]] void fatal_rewrite(std::string_view detail) {
  errors::fatal_error(
      fmt::format("{} - {}", errors::code(ErrorCode::ConfigMalformedOrMissing), detail));
}

std::string required_text(const YAML::Node& root, const char* key, ErrorCode missing) {
  const YAML::Node value = root[key];
  if (!value.IsDefined() || !value.IsScalar()) fatal(missing);
  return value.Scalar();
}

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Writes `text` next to `target` and renames it over `target` once it is on disk. The new file
// takes the old one's permission bits (and owner, where allowed); a new file is owner-only.
// Returns the failure's text, if any.
std::optional<std::string> replace_file(const std::filesystem::path& target,
                                        std::string_view text) {
  struct stat old_file {};
  const bool existed = ::stat(target.c_str(), &old_file) == 0;

  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());  // created with mode 0600
  if (fd < 0) return "cannot create " + temporary + ": " + system_error_text(errno);

  auto fail = [&](std::string what) -> std::optional<std::string> {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return what + ": " + system_error_text(error);
  };

  if (existed) {
    if (::fchmod(fd, old_file.st_mode & 07777) != 0) return fail("cannot set permissions");
    // Only root may hand a file to another owner; keeping root's own file needs nothing.
    if ((old_file.st_uid != ::geteuid() || old_file.st_gid != ::getegid()) &&
        ::fchown(fd, old_file.st_uid, old_file.st_gid) != 0 && errno != EPERM) {
      return fail("cannot set owner");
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
    return "cannot close " + temporary + ": " + system_error_text(error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return "cannot rename " + temporary + ": " + system_error_text(error);
  }
  // Make the rename itself durable; failing here leaves a complete file either way.
  if (const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return std::nullopt;
}

}  // namespace

AgentConfig::AgentConfig(std::filesystem::path file) : file_(std::move(file)) {
  try {
    root_ = YAML::LoadFile(file_.string());
  } catch (const YAML::Exception& error) {
    logger()->debug("cannot read {}: {}", file_.string(), error.what());
    fatal(ErrorCode::ConfigMalformedOrMissing);
  }
  if (!root_.IsMap()) fatal(ErrorCode::ConfigMalformedOrMissing);
}

std::string AgentConfig::get_agent_id() const {
  return required_text(root_, "agent_id", ErrorCode::ConfigMissingAgentId);
}

std::string AgentConfig::get_agent_secret() const {
  return required_text(root_, "agent_secret", ErrorCode::ConfigMissingAgentSecret);
}

void AgentConfig::set_device_name(std::string_view name) {
  if (!root_.IsMap()) fatal_rewrite("Could not deserialize config into map");
  root_["device_name"] = std::string(name);

  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& entry : root_) {
    out << YAML::Key << entry.first << YAML::Value;
    // Quoted, so that a name such as "yes" or "123" reads back as text.
    if (entry.first.IsScalar() && entry.first.Scalar() == "device_name") {
      out << YAML::DoubleQuoted << std::string(name);
    } else {
      out << entry.second;
    }
  }
  out << YAML::EndMap << YAML::Newline;
  if (!out.good()) {
    logger()->debug("cannot serialise {}: {}", file_.string(), out.GetLastError());
    fatal_rewrite("Could not serialize updated config");
  }
  if (auto failure = replace_file(file_, std::string_view(out.c_str(), out.size()))) {
    logger()->error("cannot rewrite {}: {}", file_.string(), *failure);
    fatal_rewrite("Failed to write updated config to file");
  }
}

}  // namespace vendari::parts::config
