#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
//
// The temporary is readable by its owner only for as long as it can be seen under its own name;
// it takes its final permission bits just before the rename. When `target` is a symbolic link
// (or a chain of them) the file it finally leads to is replaced, in that file's own directory,
// and the link stays a link. A link that leads nowhere is an error: nothing is created.
tl::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                             std::string_view text, const ReplaceOptions& options);

// An empty file made by create_temporary: still open for writing, close-on-exec.
struct TemporaryFile {
  int fd;  // the caller closes it
  std::filesystem::path path;
};

// Creates an empty file in `directory`, readable and writable by its owner only, under the
// temporary names that remove_stale_temporaries looks for, so that one a crash leaves behind goes
// at the next start. The error is the system's words.
tl::expected<TemporaryFile, std::string> create_temporary(const std::filesystem::path& directory);

// Removes what a crash between writing a temporary and its rename left in `directory`: regular
// files named as replace_file names its temporaries, and nothing else (links are not followed).
// Each removal is logged by name. Gives the names removed; a missing directory has none.
std::vector<std::string> remove_stale_temporaries(const std::filesystem::path& directory);

// The whole content of `file`. Opened close-on-exec, so that a child process started meanwhile
// does not inherit it; every file the agent reads goes through here. The error says which step
// failed and why ("cannot open: Permission denied"); the caller names the file.
tl::expected<std::string, std::string> read_file(const std::filesystem::path& file);

// The system's words for an errno value.
std::string system_error_text(int error);

}  // namespace vendari::parts::files
