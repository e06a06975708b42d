#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "parts/net.hpp"
#include "parts/runtime.hpp"
#include "parts/settings.hpp"
#include "parts/transport.hpp"

// The programs' code bundles: each is unpacked into "{programs_dir}/{program id}", which the
// program's container sees as its code.
namespace vendari::parts::deploy::bundle {

// Downloads a program's code bundle, a ZIP archive, and unpacks it into the program's bundle
// directory. Holds no state between calls.
//
// The archive is unpacked into a staging directory beside the bundle directory, which replaces
// the bundle directory only once every entry is out: a deployment that fails (a body that is no
// ZIP, a broken entry) leaves the previous bundle to the container that still runs it. A missing
// programs directory is created with its parents. Entry metadata is not applied: files get
// default permissions (no executable bits) and the current time, and a symbolic link becomes a
// plain file holding the link text. Entries whose names would leave the bundle directory are
// skipped; any other problem with an entry fails the whole bundle.
//
// Before anything is written the archive's central directory is read once: a bundle with more
// entries than allowed, or whose declared sizes would leave less than the reserve free on the
// programs' file system (which the log positions share), is refused. While unpacking, an entry that
// turns out larger than it declared is stopped before its first byte beyond that size, and fails
// the bundle.
class ZipManager {
 public:
  // Free bytes for an unprivileged writer on the file system that holds a directory, or why
  // they are not known.
  using FreeSpace =
      std::function<tl::expected<std::uint64_t, std::string>(const std::filesystem::path&)>;

  // Bundles go under `paths.programs_dir`, beside the log positions. The download goes through
  // `transport`; the file work runs on `blocking`.
  ZipManager(const settings::Paths& paths, runtime::BlockingExecutor blocking,
             transport::Transport transport, settings::BundleLimits limits = {},
             FreeSpace free_space = available_space);

  // Whether the program's bundle directory now holds the archive at `bundle_url`; each failure
  // is logged. The download has no size or time limit of its own: the archive is held in memory
  // whole, so a bundle must fit.
  net::awaitable<bool> download_and_extract_zip(std::string bundle_url, std::string program_id);

  // `text` with "/" appended, unless it is empty or already ends with "/" or "\\".
  static std::string ensure_trailing_slash(std::string text);

  // Removes whatever is at `directory`, with everything below it, and creates an empty directory
  // there with default permissions; its parent must exist. Blocks its thread.
  static tl::expected<void, std::error_code> recreate_directory(
      const std::filesystem::path& directory);

  // statvfs: the blocks available to unprivileged users times the fragment size.
  static tl::expected<std::uint64_t, std::string> available_space(
      const std::filesystem::path& directory);

  // Everything after the download: whether the program's bundle directory now holds `archive`,
  // with its log lines; blocks its thread and needs no runtime. Owns the archive, so that its
  // memory is given back before the caller resumes.
  bool unpack(std::string archive, const std::string& program_id) const;

 private:
  std::filesystem::path programs_dir_;
  std::filesystem::path positions_dir_;
  runtime::BlockingExecutor blocking_;
  transport::Transport transport_;
  settings::BundleLimits limits_;
  FreeSpace free_space_;
};

// Whether an archive entry's name stays inside the directory it is unpacked into: no NUL, not
// absolute, and no ".." climbing above that directory at any point, counted over the "/"
// separated components ("." and empty ones count for nothing). "a/../b" stays inside,
// "a/../../b" does not.
bool is_safe_entry_name(std::string_view name);

}  // namespace vendari::parts::deploy::bundle
