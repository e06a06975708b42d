#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// Facts about the device that the cloud is told at every authentication.
namespace vendari::parts::system_info {

struct UnameInfo {
  std::string all;      // `uname -a`, line break included
  std::string release;  // `uname -r`
};

// Runs `uname -a`, then `uname -r` (found through PATH, no shell) and takes their outputs as
// text, ill-formed UTF-8 replaced. Exit statuses are not looked at; the error says why a program
// could not be started or did not end within `limit`. Blocks its thread while the children run.
tl::expected<UnameInfo, std::string> get_uname_info(std::chrono::milliseconds limit);

// The running kernel's build configuration, "{boot_dir}/config-{release}" with the release
// trimmed. "Kernel config not found" when there is no such file; a read error or content that
// is not UTF-8 is an error too. Blocks its thread while it reads.
tl::expected<std::string, std::string> get_kernel_config(
    std::string_view release, const std::filesystem::path& boot_dir = "/boot");

// The kernel's name for the operating system ("Linux"), or nothing when it cannot be read.
std::optional<std::string> operating_system_type();

}  // namespace vendari::parts::system_info
