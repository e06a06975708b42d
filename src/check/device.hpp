#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/outcome.hpp"
#include "parts/net.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

// The checks of the device itself: the identity file, the programs' disk, the tools and the
// sudo rules the WireGuard refresh needs.
namespace vendari::check::device {

struct ConfigurationCheck {
  Outcome outcome;
  // The agent could authenticate with it: it parses and names both keys. A file others may
  // read fails the check but is still usable.
  bool identity_usable = false;
};

// Present, a YAML mapping with `agent_id` and `agent_secret` as scalars, and readable by its
// owner only. The agent ID is shown; the secret never.
ConfigurationCheck check_configuration(const std::filesystem::path& file);

// Free space on the file system of the programs directory (of its nearest existing parent, when
// the agent has not made it yet) above what a deployment must leave free.
Outcome check_disk_space(const std::filesystem::path& programs_dir,
                         const parts::settings::BundleLimits& limits);

// The first executable `name` in the directories of `search_path` (separated by ':').
std::optional<std::filesystem::path> find_tool(std::string_view name, std::string_view search_path);

// `name` found in `search_path` (the PATH, and for the tools run through sudo the directories
// sudo looks in); `package` names what provides it.
Outcome check_tool(std::string_view name, std::string_view search_path, std::string_view package);

// The commands the agent runs through sudo, each with its arguments.
std::vector<std::vector<std::string>> sudo_commands();

// Whether sudo, found in `search_path`, would run each of `sudo_commands` for this user without
// asking for a password (`sudo -n -l command...`, which runs nothing).
net::awaitable<Outcome> check_sudo_rules(parts::runtime::Clock& clock, std::string search_path,
                                         std::chrono::milliseconds limit);

}  // namespace vendari::check::device
