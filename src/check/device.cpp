/*
 * Judges the device from what it can see locally: the identity file's metadata and YAML, the free
 * space of a file system, the directories of a search path, and sudo's own answer. The file and
 * disk checks stop at their first failure and word the remedy for it, while the sudo check asks
 * about each command before it answers. The search for a tool also serves to find sudo itself.
 * Only the sudo check suspends; the others do their work on the calling thread.
 */
#include "check/device.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "parts/cc/wireguard.hpp"
#include "parts/deploy/archive.hpp"
#include "parts/files.hpp"
#include "parts/runtime/child_process.hpp"

namespace vendari::check::device {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConfiguration = "configuration";

// A const node answers an absent key with an invalid node, and asking that for its type would
// throw, hence the test before it. A key without a value is null, not a scalar, so it counts as
// missing.
bool is_scalar_key(const YAML::Node& root, const char* key) {
  const auto node = root[key];
  return node && node.IsScalar();
}

// The entry points into static storage that a later look-up may overwrite, so the name is copied
// out at once. A user without a passwd entry is shown by number.
std::string user_name() {
  const uid_t uid = ::geteuid();
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return fmt::format("uid {}", uid);
}

// The shift divides by 1,048,576 and rounds down: 1,572,864 bytes are shown as "1 MB".
std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{} MB", bytes >> 20);
}

}  // namespace

ConfigurationCheck check_configuration(const fs::path& file) {
  const auto shown = file.string();
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    // Kept before anything else runs, since the formatting below may make calls that change errno.
    const int error = errno;
    const auto remedy = error == ENOENT ? fmt::format(
                                              "put the agent's identity file there (agent_id and "
                                              "agent_secret from the cloud), mode 0600; the check "
                                              "reads it below its working directory")
                                        : std::string("let the agent's user reach its directory");
    return {failed(kConfiguration,
                   fmt::format("cannot read {}: {}", shown, parts::files::system_error_text(error)),
                   remedy)};
  }
  // The stat above needs no right to read the file itself, so a file that is there but closed to
  // this user is told apart only here.
  if (::access(file.c_str(), R_OK) != 0) {
    const int error = errno;
    return {failed(kConfiguration,
                   fmt::format("cannot read {}: {}", shown, parts::files::system_error_text(error)),
                   "make the agent's user its owner (chown vendari), mode 0600")};
  }
  YAML::Node root;
  try {
    root = YAML::LoadFile(file.string());
  } catch (const YAML::Exception& error) {
    // yaml-cpp's message names the place (line and column), never the text found there.
    return {failed(kConfiguration, fmt::format("{} is not valid YAML: {}", shown, error.msg),
                   "correct the file, or write it anew from the example")};
  }
  // An empty file parses without an error, to a null node, and is turned away here like a list or
  // a lone scalar.
  if (!root.IsMap()) {
    return {failed(kConfiguration, fmt::format("{} is not a YAML mapping of keys", shown),
                   "write it as lines of \"key: value\", as in the example")};
  }
  // Both keys are looked at before failing, so one run names all that is missing: "has no agent_id
  // and no agent_secret".
  std::vector<std::string> missing;
  for (const char* key : {"agent_id", "agent_secret"}) {
    if (!is_scalar_key(root, key)) missing.emplace_back(key);
  }
  if (!missing.empty()) {
    return {failed(kConfiguration,
                   fmt::format("{} has no {}", shown, fmt::join(missing, " and no ")),
                   "add the agent's identity as the cloud issued it")};
  }
  // The returns above leave `identity_usable` at false. From here on both keys are present, so
  // both remaining returns set it, whatever the mode says.
  const auto agent_id = root["agent_id"].as<std::string>();
  // Drops the file type and keeps the permission bits: 0100644 becomes 0644, and 0644 & 077 is
  // 044, so the check fails. Any right of the group or of others is enough for that, not only
  // reading.
  const auto mode = info.st_mode & 07777;
  if ((mode & 077) != 0) {
    return {failed(kConfiguration,
                   fmt::format("{} (agent {}) has mode {:04o}: others may read the agent secret",
                               shown, agent_id, mode),
                   fmt::format("chmod 600 {}", shown)),
            true};
  }
  return {passed(kConfiguration, fmt::format("{}: agent {}, mode {:04o}", shown, agent_id, mode)),
          true};
}

Outcome check_disk_space(const fs::path& programs_dir,
                         const parts::settings::BundleLimits& limits) {
  constexpr std::string_view kName = "disk space";
  // The nearest directory that exists: the agent makes the programs directory when it needs it.
  fs::path directory = programs_dir;
  std::error_code error;
  // Climbs until a directory exists: with only /srv/data there, /srv/data/agent/programs takes two
  // steps. The root has no relative part, which ends the loop where the parent of "/" would be "/"
  // again. With the error code passed in, a path that cannot be examined counts as absent instead
  // of throwing.
  while (!fs::is_directory(directory, error) && directory.has_relative_path()) {
    directory = directory.parent_path();
  }
  const auto space = parts::deploy::archive::available_space(directory);
  if (!space) {
    return failed(
        kName,
        fmt::format("cannot read the free space of {}: {}", directory.string(), space.error()),
        "make the programs directory's file system readable to the agent's user");
  }
  const auto where = directory == programs_dir
                         ? programs_dir.string()
                         : fmt::format("{} (for {})", directory.string(), programs_dir.string());
  const auto free_bytes = space->free_bytes();
  // Strictly below, so exactly the reserve still passes.
  if (free_bytes < limits.disk_reserve_bytes) {
    return failed(kName,
                  fmt::format("{} free on {}, below the {} a deployment leaves free",
                              megabytes(free_bytes), where, megabytes(limits.disk_reserve_bytes)),
                  "free space on that file system (old images: docker image prune)");
  }
  // Without an inode count there is nothing to compare, and the bytes alone decide.
  if (space->free_inodes && *space->free_inodes < limits.disk_reserve_inodes) {
    return failed(kName,
                  fmt::format("{} free inodes on {}, below the {} a deployment leaves free",
                              *space->free_inodes, where, limits.disk_reserve_inodes),
                  "remove files on that file system");
  }
  return passed(
      kName, fmt::format("{} free on {}; a deployment leaves {} free", megabytes(free_bytes), where,
                         megabytes(limits.disk_reserve_bytes)));
}

std::optional<fs::path> find_tool(std::string_view name, std::string_view search_path) {
  std::size_t start = 0;
  // For "/usr/bin:/sbin", 14 characters long, `start` goes 0, 9, 15 and the loop ends. It moves on
  // before the test for an empty entry, so skipping one cannot repeat it.
  while (start <= search_path.size()) {
    auto end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const auto directory = search_path.substr(start, end - start);
    start = end + 1;
    if (directory.empty()) continue;  // the working directory: never where tools come from
    const auto candidate = fs::path(directory) / name;
    std::error_code error;
    // Directories usually carry the execute bit too, so that bit alone would let a directory named
    // like the tool pass.
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Outcome check_tool(std::string_view name, std::string_view search_path, std::string_view package) {
  const auto check = fmt::format("tool {}", name);
  if (auto found = find_tool(name, search_path)) return passed(check, found->string());
  return failed(check, fmt::format("{} is not on the PATH, nor where sudo looks", name),
                fmt::format("install {}", package));
}

std::vector<std::vector<std::string>> sudo_commands() {
  const std::string interface(parts::cc::wireguard::kInterfaceName);
  return {{"wg-quick", "down", interface},
          {"wg-quick", "up", interface},
          {"sysctl", "net.ipv4.ip_forward=1"}};
}

net::awaitable<Outcome> check_sudo_rules(parts::runtime::Clock& clock, std::string search_path,
                                         std::chrono::milliseconds limit) {
  constexpr std::string_view kName = "sudo rules";
  const auto user = user_name();
  const auto sudo = find_tool("sudo", search_path);
  if (!sudo) {
    co_return failed(kName, "sudo is not on the path",
                     "install sudo and the agent's sudoers rules (/etc/sudoers.d/vendari)");
  }
  std::vector<std::string> allowed;
  std::vector<std::string> refused;
  for (const auto& command : sudo_commands()) {
    const auto shown = fmt::format("{}", fmt::join(command, " "));
    // Gives, for example, "sudo -n -l wg-quick up" and the interface. With -n sudo fails instead
    // of prompting, and with -l and a command its exit status says whether the rules allow it.
    std::vector<std::string> argv{sudo->string(), "-n", "-l"};
    argv.insert(argv.end(), command.begin(), command.end());
    const auto run = co_await parts::runtime::run_child(clock, std::move(argv), limit);
    // A run that gives no result counts as refused, just like one with a non-zero status.
    if (run && run->exit_status == 0) {
      allowed.push_back(shown);
    } else {
      refused.push_back(shown);
    }
  }
  // One refused command fails the whole check, and only the refused ones are listed.
  if (!refused.empty()) {
    co_return failed(kName,
                     fmt::format("sudo would not run for {} without a password: {}", user,
                                 fmt::join(refused, ", ")),
                     "install the agent's sudoers rules (/etc/sudoers.d/vendari), and run the "
                     "check as the agent's user (sudo -u vendari vendari check)");
  }
  co_return passed(
      kName, fmt::format("{} may run without a password: {}", user, fmt::join(allowed, ", ")));
}

}  // namespace vendari::check::device
