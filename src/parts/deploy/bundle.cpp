#include "parts/deploy/bundle.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <unistd.h>

#include "parts/deploy/download.hpp"
#include "parts/files.hpp"
#include "parts/logging.hpp"
#include "parts/manifest.hpp"
#include "parts/text/encoding.hpp"

namespace vendari::parts::deploy::bundle {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::deploy::bundle");
  return instance;
}

// A bundle has no size limit of its own; it goes to disk, not into memory, and only the free
// space above the reserve bounds it.
constexpr std::size_t kNoReplyLimit = std::numeric_limits<std::size_t>::max();

// Creates the programs directory with its parents when it is missing; false (logged) when that
// failed. Blocks its thread.
bool create_programs_dir(const std::filesystem::path& programs_dir) {
  std::error_code error;
  std::filesystem::create_directories(programs_dir, error);
  if (error) {
    logger()->error("Failed to create the programs directory '{}': {}", programs_dir.string(),
                    error.message());
    return false;
  }
  return true;
}

// ".{role}:{hash}": the program's directory of that role beside its bundle directory.
std::string sibling_name(std::string_view role, std::string_view program_id) {
  std::uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a, 64 bits
  for (const char byte : program_id) {
    hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3u;
  }
  return fmt::format(".{}:{:016x}", role, hash);
}

// Where a program's archive is unpacked before it replaces the bundle directory. The same name
// on every attempt, so the next deployment clears what a crash left behind; a ":" makes it a
// name no program identifier can have (nor the log positions), and a hash of the identifier
// keeps it short whatever the identifier's length.
std::string staging_name(std::string_view program_id) {
  return sibling_name("staging", program_id);
}

// Where an installation moves the previous bundle until it is deleted.
std::string retired_name(std::string_view program_id) {
  return sibling_name("retired", program_id);
}

// Deletes the previous bundle that an installation moved aside, if there is one; false (logged)
// when it could not. Blocks its thread.
bool remove_retired(const std::filesystem::path& retired, const std::string& program_id) {
  std::error_code error;
  std::filesystem::remove_all(retired, error);
  if (error) {
    logger()->warn("cannot remove the previous bundle of program {} at '{}': {}",
                   logging::printable(program_id), logging::printable(retired.string()),
                   error.message());
    return false;
  }
  return true;
}

}  // namespace

ZipManager::ZipManager(const settings::Paths& paths, runtime::BlockingExecutor blocking,
                       network::transport::Transport transport, settings::BundleLimits limits,
                       archive::FreeSpaceProbe free_space)
    : programs_dir_(paths.programs_dir),
      positions_dir_(settings::log_positions_dir(paths)),
      blocking_(std::move(blocking)),
      transport_(std::move(transport)),
      limits_(limits),
      free_space_(std::move(free_space)) {}

tl::expected<void, std::error_code> ZipManager::recreate_directory(
    const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::remove_all(directory, error);
  if (!error) std::filesystem::create_directory(directory, error);
  if (error) return tl::unexpected(error);
  return {};
}

StagedBundle::StagedBundle(std::string program_id, std::filesystem::path staging_dir,
                           std::filesystem::path bundle_dir)
    : program_id_(std::move(program_id)),
      staging_dir_(std::move(staging_dir)),
      bundle_dir_(std::move(bundle_dir)) {}

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : program_id_(std::move(other.program_id_)),
      staging_dir_(std::exchange(other.staging_dir_, {})),
      bundle_dir_(std::move(other.bundle_dir_)) {}

StagedBundle& StagedBundle::operator=(StagedBundle&& other) noexcept {
  if (this != &other) {
    remove_staging();
    program_id_ = std::move(other.program_id_);
    staging_dir_ = std::exchange(other.staging_dir_, {});
    bundle_dir_ = std::move(other.bundle_dir_);
  }
  return *this;
}

StagedBundle::~StagedBundle() {
  remove_staging();
}

void StagedBundle::remove_staging() {
  if (staging_dir_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(staging_dir_, error);
  if (error) {
    // The next deployment of the program recreates the staging directory.
    logger()->warn("cannot remove the unused bundle of program {} at '{}': {}",
                   logging::printable(program_id_), logging::printable(staging_dir_.string()),
                   error.message());
  }
  staging_dir_.clear();
}

namespace {

// The downloaded archive's file, removed whatever the outcome.
class ArchiveFile {
 public:
  explicit ArchiveFile(std::filesystem::path path) : path_(std::move(path)) {}
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Freeing the blocks of a large file takes a while: done on the blocking pool where possible.
  void remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

net::awaitable<std::optional<StagedBundle>> ZipManager::stage_bundle(std::string bundle_url,
                                                                     std::string program_id) {
  logger()->info("About to process bundle file for program {}", logging::printable(program_id));
  // The archive goes into a file beside the bundle directory, so an identifier that cannot name
  // one is refused before anything is fetched.
  // The archive may take the space above the reserve and no more, so that a bundle larger than
  // the disk stops as soon as it would eat into the reserve. Unknown free space sets no limit
  // here: unpacking refuses such a bundle anyway.
  std::size_t download_limit = kNoReplyLimit;
  auto reserve_file = [this, &program_id,
                       &download_limit]() -> std::optional<std::filesystem::path> {
    if (!usable_bundle_dir(program_id)) return std::nullopt;
    if (!create_programs_dir(programs_dir_)) return std::nullopt;
    if (const auto space = free_space_(programs_dir_)) {
      const std::uint64_t free = space->free_bytes();
      const std::uint64_t above_reserve =
          free > limits_.disk_reserve_bytes ? free - limits_.disk_reserve_bytes : 0;
      download_limit = static_cast<std::size_t>(
          std::min<std::uint64_t>(above_reserve, std::numeric_limits<std::size_t>::max()));
    }
    auto file = files::create_temporary(programs_dir_);
    if (!file) {
      logger()->error("Failed to create a file for the bundle of program {} in '{}': {}",
                      logging::printable(program_id), programs_dir_.string(), file.error());
      return std::nullopt;
    }
    ::close(file->fd);
    return std::move(file->path);
  };
  auto reserved = co_await runtime::run_blocking(blocking_, std::move(reserve_file));
  if (!reserved) co_return std::nullopt;
  ArchiveFile archive_file(std::move(*reserved));

  const bool downloaded = co_await download::download_bundle(transport_, bundle_url, program_id,
                                                             archive_file.path(), download_limit);
  if (!downloaded) co_return std::nullopt;

  auto unpack_job = [this, &archive_file, &program_id] {
    auto staged = unpack(archive_file.path(), program_id);
    archive_file.remove();
    return staged;
  };
  co_return co_await runtime::run_blocking(blocking_, std::move(unpack_job));
}

net::awaitable<bool> ZipManager::install_bundle(StagedBundle staged) {
  co_return co_await runtime::run_blocking(blocking_, [&staged] { return swap_in(staged); });
}

net::awaitable<void> ZipManager::remove_previous_bundle(std::string program_id) {
  co_await runtime::run_blocking(blocking_, [this, &program_id] {
    (void)remove_retired(programs_dir_ / retired_name(program_id), program_id);
  });
}

bool ZipManager::put_in_place(StagedBundle staged) {
  const auto retired = staged.bundle_dir_.parent_path() / retired_name(staged.program_id_);
  const std::string program_id = staged.program_id_;
  return swap_in(staged) && remove_retired(retired, program_id);
}

bool ZipManager::swap_in(StagedBundle& staged) {
  // Until the second rename the program has no bundle, but that moment holds no download, no
  // decompression and no deletion: two renames within the same directory. The old files are
  // deleted later, off the deployment's way. On failure `staged` takes its staging directory
  // with it.
  const std::string shown = staged.bundle_dir_.string();
  const auto retired = staged.bundle_dir_.parent_path() / retired_name(staged.program_id_);
  std::error_code error;
  // What an earlier installation moved aside and nobody deleted (the agent stopped first).
  std::filesystem::remove_all(retired, error);
  if (!error) std::filesystem::rename(staged.bundle_dir_, retired, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    logger()->error("Failed to recreate directory '{}': {}", logging::printable(shown),
                    error.message());
    return false;
  }
  std::filesystem::rename(staged.staging_dir_, staged.bundle_dir_, error);
  if (error) {
    logger()->error("Failed to move the unpacked bundle to '{}': {}", logging::printable(shown),
                    error.message());
    // The program keeps the bundle it had.
    std::error_code ignored;
    std::filesystem::rename(retired, staged.bundle_dir_, ignored);
    return false;
  }
  staged.staging_dir_.clear();
  return true;
}

net::awaitable<void> ZipManager::discard_bundle(StagedBundle staged) {
  co_await runtime::run_blocking(blocking_, [&staged] { staged.remove_staging(); });
}

net::awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                          std::string program_id) {
  auto staged = co_await stage_bundle(std::move(bundle_url), std::move(program_id));
  if (!staged) co_return false;
  const std::string id = staged->program_id();
  if (!co_await install_bundle(std::move(*staged))) co_return false;
  co_await remove_previous_bundle(id);
  co_return true;
}

bool ZipManager::usable_bundle_dir(const std::string& program_id) const {
  if (!manifest::is_safe_program_id(program_id)) {
    logger()->error("Program identifier {:?} cannot name a bundle directory", program_id);
    return false;
  }
  const auto bundle_dir = programs_dir_ / program_id;
  if (bundle_dir == positions_dir_) {
    logger()->error(
        "Program identifier '{}' is refused: its bundle directory would be the store of log "
        "positions",
        logging::printable(program_id));
    return false;
  }
  const std::string shown = bundle_dir.string();
  if (!text::encoding::utf8_error(shown).empty()) {
    logger()->info("Preparing bundle directory at '{}'", logging::printable(shown));
    logger()->error("Program path is not valid UTF-8: {}",
                    logging::printable(text::encoding::to_utf8_lossy(shown)));
    return false;
  }
  return true;
}

std::optional<StagedBundle> ZipManager::unpack(const std::filesystem::path& archive_file,
                                               const std::string& program_id) const {
  if (!usable_bundle_dir(program_id)) return std::nullopt;
  const auto bundle_dir = programs_dir_ / program_id;
  logger()->info("Preparing bundle directory at '{}'", logging::printable(bundle_dir.string()));

  if (!create_programs_dir(programs_dir_)) return std::nullopt;
  const auto staging = programs_dir_ / staging_name(program_id);
  if (const auto made = recreate_directory(staging); !made) {
    logger()->error("Failed to recreate directory '{}': {}", logging::printable(staging.string()),
                    made.error().message());
    return std::nullopt;
  }
  // Removes the staging directory unless it is handed over.
  StagedBundle staged(program_id, staging, bundle_dir);
  const archive::Destination destination{.program_id = program_id,
                                         .directory = staging,
                                         .shown = bundle_dir,
                                         .file_system = programs_dir_};
  if (!archive::unpack(archive_file, destination, limits_, free_space_)) return std::nullopt;
  return staged;
}

}  // namespace vendari::parts::deploy::bundle
