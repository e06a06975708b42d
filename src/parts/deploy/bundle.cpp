#include "parts/deploy/bundle.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <boost/beast/http/status.hpp>
#include <fcntl.h>
#include <locale.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "parts/encoding.hpp"
#include "parts/files.hpp"
#include "parts/http_client.hpp"
#include "parts/logging.hpp"
#include "parts/manifest.hpp"

namespace vendari::parts::deploy::bundle {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::deploy::bundle");
  return instance;
}

// A bundle has no size limit of its own; it goes to disk, not into memory, and only the free
// space above the reserve bounds it.
constexpr std::size_t kNoReplyLimit = std::numeric_limits<std::size_t>::max();

bool is_success(long status) {
  return status >= 200 && status < 300;
}

// "404 Not Found"; only the number for a status without a standard reason phrase.
std::string status_with_reason(long status) {
  namespace http = boost::beast::http;
  const auto known = status >= 0 && status <= 999
                         ? http::int_to_status(static_cast<unsigned>(status))
                         : http::status::unknown;
  if (known == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

// The URL for a log line, without what may be a credential: a bundle URL can carry a password
// before its host, or a signature in its query when it is a pre-signed download link. Done on
// the text, as a URL that a strict parser refuses (one without a scheme) is still logged.
std::string loggable_url(std::string_view url) {
  const auto end = url.find_first_of("?#");
  std::string shown(url.substr(0, end));
  const auto scheme_end = shown.find("://");
  const auto authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto userinfo_end = shown.substr(0, shown.find('/', authority)).rfind('@');
  if (userinfo_end != std::string::npos && userinfo_end >= authority) {
    shown.erase(authority, userinfo_end + 1 - authority);
  }
  if (end != std::string_view::npos && url[end] == '?') shown += "?...";
  return logging::printable(shown);
}

// Calls `visit` with each component of `name` between "/" separators, empty ones included;
// stops early when `visit` returns false.
template <class Visit>
bool each_component(std::string_view name, Visit visit) {
  for (;;) {
    const auto separator = name.find('/');
    if (!visit(name.substr(0, separator))) return false;
    if (separator == std::string_view::npos) return true;
    name.remove_prefix(separator + 1);
  }
}

// The entry's place below the bundle directory, from a safe name: empty and "." components
// dropped and each ".." taking back the component before it, so that "a/../b" is "b" and
// leaves no directory "a" behind.
std::filesystem::path relative_path(std::string_view name) {
  std::vector<std::string_view> components;
  each_component(name, [&](std::string_view component) {
    if (component == "..") {
      components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    return true;
  });
  std::filesystem::path relative;
  for (const auto component : components) relative /= component;
  return relative;
}

// Where a program's archive is unpacked before it replaces the bundle directory. The same name
// on every attempt, so the next deployment clears what a crash left behind; a ":" makes it a
// name no program identifier can have (nor the log positions), and a hash of the identifier
// keeps it short whatever the identifier's length.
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

// libarchive turns an entry name flagged as UTF-8 into the calling thread's character set, and
// refuses the entry when it cannot; under the "C" locale the agent runs in, that is every name
// with a character beyond ASCII. The unpacking thread therefore uses C.UTF-8 while it reads,
// leaving the process's locale alone. Names without the flag are taken byte for byte, as Unix
// archivers write them.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (locale_ != nullptr) previous_ = ::uselocale(locale_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;
  ~Utf8ThreadLocale() {
    if (locale_ == nullptr) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

struct ArchiveReaderDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReaderDeleter>;

std::string archive_error_text(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "unknown archive error";
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, for its outcome: some file systems report a failed write only here.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Writes all of `bytes` at `offset`; false with errno set when the system refuses.
bool write_at(int fd, const char* bytes, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, bytes, size, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

// The size the entry's header declares. The central directory always gives one; libarchive
// leaves it unset only for an entry that declares 0 bytes and flags its sizes as following its
// data, so unset counts as 0. A size beyond what a signed count holds is taken as the largest.
std::uint64_t declared_size(archive_entry* entry) {
  if (!archive_entry_size_is_set(entry)) return 0;
  const la_int64_t size = archive_entry_size(entry);
  return size < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(size);
}

// The entry's content into `fd`: the decompressed data, or the link text of a symbolic link.
// The error text when something fails; a checksum that does not match the data is a failure, and
// so is data beyond the size the entry declares, of which nothing is written.
std::optional<std::string> copy_content(archive* reader, archive_entry* entry, int fd) {
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* link = archive_entry_symlink(entry);
    const std::string_view text = link != nullptr ? link : "";
    if (!write_at(fd, text.data(), text.size(), 0)) return files::system_error_text(errno);
    return std::nullopt;
  }
  const std::uint64_t declared = declared_size(entry);
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return std::nullopt;
    // libarchive reports a checksum mismatch at the end of the entry as a mere warning.
    if (status != ARCHIVE_OK) return archive_error_text(reader);
    // The survey counted the declared size against the free space; a lying header (a small
    // size over a large compressed stream) must not write past it.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + size > declared) {
      return fmt::format("the entry holds more than the {} bytes it declares", declared);
    }
    if (!write_at(fd, static_cast<const char*>(block), size, static_cast<off_t>(offset))) {
      return files::system_error_text(errno);
    }
  }
}

// Bytes asked of the archive file at a time: few enough reads for large entries, little memory.
constexpr std::size_t kArchiveBlockBytes = std::size_t{128} << 10;

// A reader of the archive file. Entries are read as the central directory lists them, with the
// sizes it declares. That reader refuses an archive without entries, which is nothing but the
// end record; the reader that walks the local headers takes it and finds nothing in it.
tl::expected<ArchiveReader, std::string> open_archive(const std::filesystem::path& archive) {
  ArchiveReader reader(archive_read_new());
  if (!reader) throw std::bad_alloc();
  std::array<char, 4> magic{};
  {
    FileDescriptor file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return tl::unexpected(files::system_error_text(errno));
    if (::pread(file.get(), magic.data(), magic.size(), 0) < 0) {
      return tl::unexpected(files::system_error_text(errno));
    }
  }
  if (std::string_view(magic.data(), magic.size()) == std::string_view("PK\x05\x06", 4)) {
    archive_read_support_format_zip_streamable(reader.get());
  } else {
    archive_read_support_format_zip_seekable(reader.get());
  }
  if (archive_read_open_filename(reader.get(), archive.c_str(), kArchiveBlockBytes) != ARCHIVE_OK) {
    return tl::unexpected(archive_error_text(reader.get()));
  }
  return reader;
}

// The bytes the archive's entries declare, read from their headers without unpacking anything,
// or nothing after an error line: more than `max_entries` entries, or an unreadable header.
// Skipped entries are counted but add no bytes, as nothing of them is written.
std::optional<std::uint64_t> survey_entries(archive* reader, const std::string& program_id,
                                            std::size_t max_entries) {
  std::uint64_t declared = 0;
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return declared;
    if (index == max_entries) {
      logger()->error("Refusing the bundle for program {}: it holds more than {} entries",
                      logging::printable(program_id), max_entries);
      return std::nullopt;
    }
    const char* raw_name = status == ARCHIVE_OK ? archive_entry_pathname(entry) : nullptr;
    if (raw_name == nullptr) {
      logger()->error("Failed to get file at index {} from zip for program {}: {}", index,
                      logging::printable(program_id),
                      status == ARCHIVE_OK ? "the entry has no name" : archive_error_text(reader));
      return std::nullopt;
    }
    if (!is_safe_entry_name(raw_name)) continue;
    std::uint64_t size = declared_size(entry);
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      // Written as a file holding the link text, which the header itself carries.
      const char* link = archive_entry_symlink(entry);
      size = link != nullptr ? std::string_view(link).size() : 0;
    }
    declared = size > std::numeric_limits<std::uint64_t>::max() - declared
                   ? std::numeric_limits<std::uint64_t>::max()
                   : declared + size;
  }
}

// Unpacks every entry of the archive below `staging`; log lines name the same place below
// `bundle_dir`, where the entries end up.
bool extract_entries(archive* reader, const std::string& program_id,
                     const std::filesystem::path& staging,
                     const std::filesystem::path& bundle_dir) {
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return true;
    const char* raw_name = status == ARCHIVE_OK ? archive_entry_pathname(entry) : nullptr;
    if (raw_name == nullptr) {
      logger()->error("Failed to get file at index {} from zip for program {}: {}", index,
                      logging::printable(program_id),
                      status == ARCHIVE_OK ? "the entry has no name" : archive_error_text(reader));
      return false;
    }
    const std::string_view name(raw_name);
    if (!is_safe_entry_name(name)) {
      logger()->info("Skipping potentially unsafe or invalid path in zip: '{}' for program {}",
                     logging::printable(name), logging::printable(program_id));
      continue;
    }
    const auto relative = relative_path(name);
    const auto target = staging / relative;
    const auto shown = bundle_dir / relative;
    std::error_code error;

    if (name.ends_with('/') || name.ends_with('\\')) {
      logger()->info("Creating directory: '{}' for program {}", logging::printable(shown.string()),
                     logging::printable(program_id));
      std::filesystem::create_directories(target, error);
      if (error) {
        logger()->error("Failed to create directory '{}': {}", logging::printable(shown.string()),
                        error.message());
        return false;
      }
      continue;
    }

    // A parent that is a file fails here rather than at the file's creation.
    if (!std::filesystem::is_directory(target.parent_path(), error)) {
      std::filesystem::create_directories(target.parent_path(), error);
      if (error) {
        logger()->error("Failed to create parent directory '{}': {}",
                        logging::printable(shown.parent_path().string()), error.message());
        return false;
      }
    }
    logger()->info("Extracting file: '{}' for program {}", logging::printable(shown.string()),
                   logging::printable(program_id));
    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) {
      logger()->error("Failed to create file '{}': {}", logging::printable(shown.string()),
                      files::system_error_text(errno));
      return false;
    }
    auto copy_error = copy_content(reader, entry, file.get());
    if (!copy_error && file.close() != 0) copy_error = files::system_error_text(errno);
    if (copy_error) {
      logger()->error("Failed to copy content to file '{}': {}", logging::printable(shown.string()),
                      *copy_error);
      return false;
    }
  }
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
  std::size_t depth = 0;
  return each_component(name, [&](std::string_view component) {
    if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    return true;
  });
}

ZipManager::ZipManager(const settings::Paths& paths, runtime::BlockingExecutor blocking,
                       transport::Transport transport, settings::BundleLimits limits,
                       FreeSpace free_space)
    : programs_dir_(paths.programs_dir),
      positions_dir_(settings::log_positions_dir(paths)),
      blocking_(std::move(blocking)),
      transport_(std::move(transport)),
      limits_(limits),
      free_space_(std::move(free_space)) {}

tl::expected<std::uint64_t, std::string> ZipManager::available_space(
    const std::filesystem::path& directory) {
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0)
    return tl::unexpected(files::system_error_text(errno));
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string ZipManager::ensure_trailing_slash(std::string text) {
  if (!text.empty() && !text.ends_with('/') && !text.ends_with('\\')) text += '/';
  return text;
}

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
    if (const auto free = free_space_(programs_dir_)) {
      const std::uint64_t above_reserve =
          *free > limits_.disk_reserve_bytes ? *free - limits_.disk_reserve_bytes : 0;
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
  ArchiveFile archive(std::move(*reserved));

  http_client::HttpClient http(transport_);
  http_client::HttpRequest request{
      .url = bundle_url, .max_reply_bytes = download_limit, .body_file = archive.path()};
  auto reply = co_await http.send(std::move(request));
  if (!reply) {
    const auto& error = reply.error();
    if (!error.status) {
      logger()->error("Failed to download ZIP from {}: {}", loggable_url(bundle_url), error.text);
    } else if (!is_success(*error.status)) {
      logger()->error("Failed to download ZIP: {} returned status {}", loggable_url(bundle_url),
                      status_with_reason(*error.status));
    } else {
      logger()->error("Failed to read bytes from HTTP response: {}", error.text);
    }
    co_return std::nullopt;
  }
  if (!is_success(reply->status)) {
    logger()->error("Failed to download ZIP: {} returned status {}", loggable_url(bundle_url),
                    status_with_reason(reply->status));
    co_return std::nullopt;
  }
  logger()->info("Bundle downloaded successfully for program {}", logging::printable(program_id));

  auto unpack_job = [this, &archive, &program_id] {
    auto staged = unpack(archive.path(), program_id);
    archive.remove();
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
  if (!encoding::utf8_error(shown).empty()) {
    logger()->info("Preparing bundle directory at '{}'", logging::printable(shown));
    logger()->error("Program path is not valid UTF-8: {}",
                    logging::printable(encoding::to_utf8_lossy(shown)));
    return false;
  }
  return true;
}

std::optional<StagedBundle> ZipManager::unpack(const std::filesystem::path& archive,
                                               const std::string& program_id) const {
  if (!usable_bundle_dir(program_id)) return std::nullopt;
  const auto bundle_dir = programs_dir_ / program_id;
  const std::string shown = bundle_dir.string();
  logger()->info("Preparing bundle directory at '{}'", logging::printable(shown));

  if (!create_programs_dir(programs_dir_)) return std::nullopt;
  const auto staging = programs_dir_ / staging_name(program_id);
  if (const auto made = recreate_directory(staging); !made) {
    logger()->error("Failed to recreate directory '{}': {}", logging::printable(staging.string()),
                    made.error().message());
    return std::nullopt;
  }
  // Removes the staging directory unless it is handed over.
  StagedBundle staged(program_id, staging, bundle_dir);

  const Utf8ThreadLocale utf8_names;
  auto reader = open_archive(archive);
  if (!reader) {
    logger()->error("Failed to open ZIP archive for program {}: {}", logging::printable(program_id),
                    reader.error());
    return std::nullopt;
  }
  const auto declared = survey_entries(reader->get(), program_id, limits_.max_entries);
  if (!declared) return std::nullopt;
  const auto free_bytes = free_space_(programs_dir_);
  if (!free_bytes) {
    logger()->error("Refusing the bundle for program {}: the free space of '{}' is unknown: {}",
                    logging::printable(program_id), programs_dir_.string(), free_bytes.error());
    return std::nullopt;
  }
  if (*declared > *free_bytes || *free_bytes - *declared < limits_.disk_reserve_bytes) {
    logger()->error(
        "Refusing the bundle for program {}: its {} bytes would leave less than the reserve of {} "
        "bytes free on the file system of '{}', which has {} bytes free",
        logging::printable(program_id), *declared, limits_.disk_reserve_bytes,
        programs_dir_.string(), *free_bytes);
    return std::nullopt;
  }
  // The survey has walked the reader to its end: the entries are read again from the start.
  reader = open_archive(archive);
  if (!reader) {
    logger()->error("Failed to open ZIP archive for program {}: {}", logging::printable(program_id),
                    reader.error());
    return std::nullopt;
  }
  logger()->info("Starting file extraction to '{}' for program {}", logging::printable(shown),
                 logging::printable(program_id));
  if (!extract_entries(reader->get(), program_id, staging, bundle_dir)) return std::nullopt;
  logger()->info("File extraction complete for program {}", logging::printable(program_id));
  return staged;
}

}  // namespace vendari::parts::deploy::bundle
