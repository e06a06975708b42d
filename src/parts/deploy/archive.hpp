#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/statvfs.h>
#include <tl/expected.hpp>

#include "parts/settings.hpp"

// Unpacking a code bundle, a ZIP archive that a peer chose, into a directory. No runtime, no
// network: everything here blocks its thread.
//
// The archive's central directory is read first, without writing anything: a bundle with more
// entries than allowed, directories nested too deep or too many, or contents that would leave
// less than the reserve of blocks or inodes free on the file system, is refused. Each entry is
// charged at least one block and one inode, and so is each directory that unpacking creates,
// the parents that names only imply included. The sizes the archive declares are only claims:
// an entry whose data turns out larger is stopped before its first byte beyond that size, and
// fails the bundle.
//
// Entry metadata is not applied: files get default permissions (no executable bits) and the
// current time, and a symbolic link becomes a plain file holding the link text (its data).
// Names are taken byte for byte as the archive stores them, flagged as UTF-8 or not, except that
// "\" separates components as "/" does (archivers on Windows write it). Entries whose names
// would leave the directory are skipped; any other problem with an entry fails the
// whole bundle. Entries may be stored, deflated, compressed with bzip2 or with zstd; encrypted
// ones are refused.
namespace vendari::parts::deploy::archive {

// What the file system that holds a directory still offers an unprivileged writer.
struct FreeSpace {
  std::uint64_t block_bytes = 4096;  // the unit it allocates in
  std::uint64_t free_blocks = 0;
  // Nothing for a file system that does not count inodes (it reports none at all).
  std::optional<std::uint64_t> free_inodes;

  // The free blocks in bytes; the largest count when that overflows.
  std::uint64_t free_bytes() const;
};

// The free space of the file system that holds a directory, or why it is not known.
using FreeSpaceProbe =
    std::function<tl::expected<FreeSpace, std::string>(const std::filesystem::path&)>;

// statvfs: the blocks and inodes available to unprivileged users.
tl::expected<FreeSpace, std::string> available_space(const std::filesystem::path& directory);
// What statvfs said, as available_space reads it.
FreeSpace free_space_of(const struct statvfs& info);

// Where an archive is unpacked, and what the log lines call it.
struct Destination {
  std::string program_id;
  std::filesystem::path directory;  // exists and is empty
  std::filesystem::path shown;      // where the files end up: log lines name this instead
  // A directory on the file system whose free space bounds the unpacking.
  std::filesystem::path file_system;
};

// Unpacks the ZIP archive in the file `archive` into `destination.directory`, within `limits`
// and the free space that `free_space` reports, with its log lines; false after an error line.
// A failure leaves what was unpacked so far: the caller owns the directory and removes it.
bool unpack(const std::filesystem::path& archive, const Destination& destination,
            const settings::BundleLimits& limits, const FreeSpaceProbe& free_space);

// Whether an archive entry's name stays inside the directory it is unpacked into: no NUL, not
// absolute, and no ".." climbing above that directory at any point, counted over the "/"
// separated components ("." and empty ones count for nothing). "a/../b" stays inside,
// "a/../../b" does not.
bool is_safe_entry_name(std::string_view name);

}  // namespace vendari::parts::deploy::archive
