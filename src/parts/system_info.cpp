/*
 * Gathers facts about the running system from `uname` child processes, a file in the boot
 * directory and the uname(2) call. The release text keeps its line break, and the kernel config
 * lookup trims it before building the file name, so the one result can be passed straight to the
 * other. Command output is repaired into UTF-8, while a config file with ill-formed bytes is
 * refused.
 */
#include "parts/system_info.hpp"

#include <system_error>
#include <utility>

#include <sys/utsname.h>

#include "parts/files.hpp"
#include "parts/runtime/child_process.hpp"
#include "parts/text/encoding.hpp"

namespace vendari::parts::system_info {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Without this check, blank text would reach substr with a start of npos, which throws.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

tl::expected<UnameInfo, std::string> get_uname_info(std::chrono::milliseconds limit) {
  auto all = runtime::run_child_blocking({"uname", "-a"}, limit);
  if (!all) return tl::unexpected(std::move(all.error()));
  // Each child gets the whole `limit`, so two slow ones can together take about twice as long.
  auto release = runtime::run_child_blocking({"uname", "-r"}, limit);
  if (!release) return tl::unexpected(std::move(release.error()));
  return UnameInfo{.all = text::encoding::to_utf8_lossy(all->standard_output),
                   .release = text::encoding::to_utf8_lossy(release->standard_output)};
}

tl::expected<std::string, std::string> get_kernel_config(std::string_view release,
                                                         const std::filesystem::path& boot_dir) {
  const auto path = boot_dir / ("config-" + std::string(trim(release)));
  std::error_code error;
  // With an error_code this does not throw; a check that fails also reads as "not found".
  if (!std::filesystem::exists(path, error))
    return tl::unexpected(std::string("Kernel config not found"));

  auto content = files::read_file(path);
  if (!content) return tl::unexpected(path.string() + ": " + content.error());
  if (const auto fault = text::encoding::utf8_error(*content); !fault.empty()) {
    return tl::unexpected("stream did not contain valid UTF-8: " + fault);
  }
  return std::move(*content);
}

std::optional<std::string> operating_system_type() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.sysname);
}

}  // namespace vendari::parts::system_info
