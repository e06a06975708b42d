#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "parts/deploy/archive.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "parts/settings.hpp"

// The programs' code bundles: each is unpacked into "{programs_dir}/{program id}", which the
// program's container sees as its code.
namespace vendari::parts::deploy::bundle {

// A bundle downloaded and unpacked into its staging directory beside the program's bundle
// directory, not yet in its place. Movable, not copyable; dropping it uninstalled removes the
// staging directory (on the calling thread: it blocks). A coroutine that drops one of a big bundle
// hands it to ZipManager::discard_bundle instead, which does that work on the blocking pool.
class StagedBundle {
 public:
  StagedBundle(StagedBundle&& other) noexcept;
  StagedBundle& operator=(StagedBundle&& other) noexcept;
  StagedBundle(const StagedBundle&) = delete;
  StagedBundle& operator=(const StagedBundle&) = delete;
  ~StagedBundle();

  const std::string& program_id() const { return program_id_; }

 private:
  friend class ZipManager;
  StagedBundle(std::string program_id, std::filesystem::path staging_dir,
               std::filesystem::path bundle_dir);
  // Removes the staging directory, if it is still ours; blocks its thread.
  void remove_staging();

  std::string program_id_;
  std::filesystem::path staging_dir_;  // empty once installed, removed or moved from
  std::filesystem::path bundle_dir_;
};

// Downloads a program's code bundle, a ZIP archive (how: `download`), and unpacks it into the
// program's bundle directory (how, and within which limits: `archive`). Holds no state between
// calls.
//
// The archive is streamed into a temporary file beside the bundle directory, so memory does not
// grow with the bundle, and unpacked from that file into a staging directory beside the bundle
// directory; the file goes whatever the outcome. The staging directory replaces the bundle
// directory only when installed: a deployment that fails (a failed download, a body that is no
// ZIP, a broken entry, a bundle beyond the limits, a failed image pull) leaves the previous
// bundle to the container that still runs it. A missing programs directory is created with its
// parents. The free space counted is that of the programs' file system, which the log positions
// share.
class ZipManager {
 public:
  // Bundles go under `paths.programs_dir`, beside the log positions. The download goes through
  // `transport`; the file work runs on `blocking`.
  ZipManager(const settings::Paths& paths, runtime::BlockingExecutor blocking,
             network::transport::Transport transport, settings::BundleLimits limits = {},
             archive::FreeSpaceProbe free_space = archive::available_space);

  // Downloads and unpacks; nothing when that failed (each failure logged). The download has no
  // time limit of its own, and may take the free space above the reserve, no more. A download
  // in plain HTTP, which anyone on the way may read or change, is logged as a warning.
  net::awaitable<std::optional<StagedBundle>> stage_bundle(std::string bundle_url,
                                                           std::string program_id);
  // Puts a staged bundle in place of the program's bundle directory, by two renames: the old
  // directory moves aside, where it stays until `remove_previous_bundle`, so that the deletion of
  // a large bundle is not on the deployment's way. File work on the blocking pool. False (logged)
  // when it could not; the program then keeps its old bundle.
  net::awaitable<bool> install_bundle(StagedBundle staged);
  // Deletes the bundle that the program's last installation moved aside, if any, on the
  // blocking pool; a failure is logged, and the next installation tries again.
  net::awaitable<void> remove_previous_bundle(std::string program_id);
  // Drops a staged bundle without blocking the caller's thread: its staging directory is
  // removed on the blocking pool.
  net::awaitable<void> discard_bundle(StagedBundle staged);
  // Both in one (`stage_bundle`, then `install_bundle`): whether the program's bundle directory
  // now holds the archive at `bundle_url`.
  // Part of this module's interface, though the agent itself does not call it.
  net::awaitable<bool> download_and_extract_zip(std::string bundle_url, std::string program_id);

  // Removes whatever is at `directory`, with everything below it, and creates an empty directory
  // there with default permissions; its parent must exist. Blocks its thread.
  static tl::expected<void, std::error_code> recreate_directory(
      const std::filesystem::path& directory);

  // Everything after the download: unpacks the ZIP archive in the file `archive_file` into the
  // program's staging directory, with its log lines; nothing when that failed. Blocks its thread
  // and needs no runtime; leaves the file alone.
  std::optional<StagedBundle> unpack(const std::filesystem::path& archive_file,
                                     const std::string& program_id) const;
  // install_bundle and remove_previous_bundle in one; blocks its thread and needs no runtime.
  // The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
  static bool put_in_place(StagedBundle staged);

 private:
  // What install_bundle does on the blocking pool.
  static bool swap_in(StagedBundle& staged);
  // Whether the program's bundle directory may be made, logged when not.
  bool usable_bundle_dir(const std::string& program_id) const;

  std::filesystem::path programs_dir_;
  std::filesystem::path positions_dir_;
  runtime::BlockingExecutor blocking_;
  network::transport::Transport transport_;
  settings::BundleLimits limits_;
  archive::FreeSpaceProbe free_space_;
};

}  // namespace vendari::parts::deploy::bundle
