#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <tl/expected.hpp>

// File work that several modules share.
namespace vendari::parts::files {

struct ReplaceOptions {
  // The new file's permission bits. Without them it takes the replaced file's bits and, where
  // allowed, its owner; a file made anew is then readable by its owner only.
  std::optional<mode_t> mode;
  // Also makes the rename itself durable. Without it a crash may bring back the previous file,
  // which some callers can live with more cheaply.
  bool sync_directory = true;
};

// Writes `text` beside `target` and renames it over `target` once it is on disk, so that a
// crash or a full disk leaves the previous file rather than a truncated one. The error names
// what failed and why.
tl::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                             std::string_view text, const ReplaceOptions& options);

// The system's words for an errno value.
std::string system_error_text(int error);

}  // namespace vendari::parts::files
