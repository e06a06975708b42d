#include "parts/deploy/archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include "parts/files.hpp"
#include "parts/logging.hpp"

namespace vendari::parts::deploy::archive {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::deploy::archive");
  return instance;
}

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kLargest - a ? kLargest : a + b;
}
std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kLargest / a ? kLargest : a * b;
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

// The entry's place below the unpacking directory, from a safe name: empty and "." components
// dropped and each ".." taking back the component before it, so that "a/../b" is "b" and
// leaves no directory "a" behind.
fs::path relative_path(std::string_view name) {
  std::vector<std::string_view> components;
  each_component(name, [&](std::string_view component) {
    if (component == "..") {
      components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    return true;
  });
  fs::path relative;
  for (const auto component : components) relative /= component;
  return relative;
}

struct ArchiveCloser {
  // Read only: nothing to write back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using EntryReader = std::unique_ptr<zip_file_t, EntryCloser>;

struct StreamFreer {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// libzip's words for one of its error codes.
std::string error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

tl::expected<Archive, std::string> open_archive(const fs::path& path) {
  // Opened here, so that the descriptor is closed on exec and a failure names the OS reason.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(files::system_error_text(errno));
  int code = ZIP_ER_OK;
  Archive archive(zip_fdopen(fd, 0, &code));
  if (!archive) {
    ::close(fd);  // still ours when libzip refused it
    return tl::unexpected(error_text(code));
  }
  return archive;
}

// The compression method number of zstd, which libzip reads only as raw data.
constexpr std::uint16_t kZstdMethod = 93;
// A DOS archiver's attribute bit for a directory.
constexpr zip_uint32_t kDosDirectory = 0x10;

// One entry as the central directory describes it.
struct Entry {
  zip_uint64_t index = 0;
  // Byte for byte, but with "/" for each "\\", which archivers on Windows separate with.
  std::string name;
  bool is_directory = false;
  std::uint64_t declared_size = 0;  // of the unpacked data
  std::uint16_t method = ZIP_CM_STORE;
  bool is_encrypted = false;
  std::optional<std::uint32_t> crc;
};

// A directory entry is one whose name ends with a separator, or that the archiver's attributes
// mark as a directory (its name then says nothing). A Unix archiver's mode says what a link is
// too, but a link's data is its text, which becomes the file's content.
bool marked_as_directory(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system == ZIP_OPSYS_UNIX) return S_ISDIR(attributes >> 16);
  if (system == ZIP_OPSYS_DOS) return (attributes & kDosDirectory) != 0;
  return false;
}

tl::expected<Entry, std::string> describe(zip_t* archive, zip_uint64_t index) {
  // Raw: the stored bytes, with no guess at their encoding. Names flagged as UTF-8 that are not
  // make libzip refuse the whole archive when it opens it.
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (name == nullptr || zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0) {
    return tl::unexpected(std::string(zip_strerror(archive)));
  }
  Entry entry{.index = index, .name = name};
  std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
  entry.is_directory = entry.name.ends_with('/') || marked_as_directory(archive, index);
  if ((stat.valid & ZIP_STAT_SIZE) != 0) entry.declared_size = stat.size;
  if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0) entry.method = stat.comp_method;
  entry.is_encrypted =
      (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
  if ((stat.valid & ZIP_STAT_CRC) != 0) entry.crc = stat.crc;
  return entry;
}

void log_unreadable_entry(zip_uint64_t index, const std::string& program_id,
                          const std::string& error) {
  logger()->error("Failed to get file at index {} from zip for program {}: {}", index,
                  logging::printable(program_id), error);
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

// Appends all of `size` bytes to the file; false with errno set when the system refuses.
bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Bytes asked of the archive at a time: few enough reads for large entries, little memory.
constexpr std::size_t kReadBytes = std::size_t{128} << 10;

// The unpacked data of one entry on its way into its file, counted against the size the entry
// declared: that size is what the survey charged to the disk, so not one byte beyond it is
// written.
class Sink {
 public:
  Sink(int fd, std::uint64_t declared) : fd_(fd), declared_(declared) {}

  // The error text when the data does not fit or cannot be written.
  std::optional<std::string> write(const char* bytes, std::size_t size) {
    if (size > declared_ - written_) {
      return fmt::format("the entry holds more than the {} bytes it declares", declared_);
    }
    if (!write_all(fd_, bytes, size)) return files::system_error_text(errno);
    written_ += size;
    return std::nullopt;
  }

 private:
  int fd_;
  std::uint64_t declared_;
  std::uint64_t written_ = 0;
};

// Data that libzip unpacks itself (stored, deflate, bzip2), whose checksum it checks at the end.
std::optional<std::string> copy_unpacked(zip_t* archive, const Entry& entry, Sink& sink,
                                         std::vector<char>& buffer) {
  const EntryReader reader(zip_fopen_index(archive, entry.index, 0));
  if (!reader) return std::string(zip_strerror(archive));
  for (;;) {
    const zip_int64_t size = zip_fread(reader.get(), buffer.data(), buffer.size());
    if (size < 0) return std::string(zip_file_strerror(reader.get()));
    if (size == 0) return std::nullopt;
    if (auto error = sink.write(buffer.data(), static_cast<std::size_t>(size))) return error;
  }
}

// Data that libzip hands over as stored, compressed with zstd: unpacked here, and its checksum
// checked here.
std::optional<std::string> copy_zstd(zip_t* archive, const Entry& entry, Sink& sink,
                                     std::vector<char>& buffer) {
  const EntryReader reader(zip_fopen_index(archive, entry.index, ZIP_FL_COMPRESSED));
  if (!reader) return std::string(zip_strerror(archive));
  const std::unique_ptr<ZSTD_DStream, StreamFreer> stream(ZSTD_createDStream());
  if (!stream) throw std::bad_alloc();
  std::vector<char> unpacked(ZSTD_DStreamOutSize());
  uLong crc = ::crc32(0, nullptr, 0);
  // What the last step still owes of its frame: 0 between frames.
  std::size_t owed = 0;
  for (;;) {
    const zip_int64_t size = zip_fread(reader.get(), buffer.data(), buffer.size());
    if (size < 0) return std::string(zip_file_strerror(reader.get()));
    if (size == 0) break;
    ZSTD_inBuffer input{buffer.data(), static_cast<std::size_t>(size), 0};
    // Until the input is used up and the decoder has no more output waiting: a full output
    // buffer may leave some behind.
    for (;;) {
      ZSTD_outBuffer output{unpacked.data(), unpacked.size(), 0};
      owed = ZSTD_decompressStream(stream.get(), &output, &input);
      if (ZSTD_isError(owed)) return fmt::format("zstd: {}", ZSTD_getErrorName(owed));
      if (auto error = sink.write(unpacked.data(), output.pos)) return error;
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(unpacked.data()),
                    static_cast<uInt>(output.pos));
      if (input.pos == input.size && output.pos < output.size) break;
    }
  }
  if (owed != 0) return std::string("zstd: the data ends inside a frame");
  if (entry.crc && *entry.crc != crc) return error_text(ZIP_ER_CRC);
  return std::nullopt;
}

// The entry's unpacked data into `fd`; the error text when something fails. A checksum that
// does not match the data is a failure.
std::optional<std::string> copy_content(zip_t* archive, const Entry& entry, int fd,
                                        std::vector<char>& buffer) {
  if (entry.is_encrypted) return std::string("the entry is encrypted");
  Sink sink(fd, entry.declared_size);
  if (entry.method == kZstdMethod) return copy_zstd(archive, entry, sink, buffer);
  return copy_unpacked(archive, entry, sink, buffer);
}

// What unpacking will take of the file system.
struct Demand {
  std::uint64_t blocks = 0;
  std::uint64_t inodes = 0;
};

// What the archive's entries will take of the file system, from the central directory alone,
// or nothing after an error line: more entries than allowed, directories nested too deep or too
// many, or an unreadable entry. Skipped entries count against the number of entries but take
// nothing, as nothing of them is written.
std::optional<Demand> survey(zip_t* archive, const Destination& destination,
                             const settings::BundleLimits& limits, std::uint64_t block_bytes) {
  const auto& program_id = destination.program_id;
  const auto count =
      static_cast<zip_uint64_t>(std::max<zip_int64_t>(0, zip_get_num_entries(archive, 0)));
  if (count > limits.max_entries) {
    logger()->error("Refusing the bundle for program {}: it holds more than {} entries",
                    logging::printable(program_id), limits.max_entries);
    return std::nullopt;
  }
  Demand demand;
  // Every directory that unpacking creates, by its path below the unpacking directory.
  std::unordered_set<std::string> directories;
  for (zip_uint64_t index = 0; index < count; ++index) {
    const auto entry = describe(archive, index);
    if (!entry) {
      log_unreadable_entry(index, program_id, entry.error());
      return std::nullopt;
    }
    if (!is_safe_entry_name(entry->name)) continue;
    const fs::path relative = relative_path(entry->name);
    const fs::path deepest = entry->is_directory ? relative : relative.parent_path();
    if (static_cast<std::size_t>(std::distance(deepest.begin(), deepest.end())) >
        limits.max_depth) {
      logger()->error(
          "Refusing the bundle for program {}: it nests directories more than {} levels deep",
          logging::printable(program_id), limits.max_depth);
      return std::nullopt;
    }
    // From the deepest up, until one is known: its parents are then known as well.
    for (fs::path directory = deepest; !directory.empty(); directory = directory.parent_path()) {
      if (!directories.insert(directory.native()).second) break;
      if (directories.size() > limits.max_directories) {
        logger()->error(
            "Refusing the bundle for program {}: it would create more than {} directories",
            logging::printable(program_id), limits.max_directories);
        return std::nullopt;
      }
    }
    if (!entry->is_directory) {
      // At least one block, for an empty file too: what the file system spends on a file
      // besides its data is not known here.
      const std::uint64_t blocks =
          entry->declared_size / block_bytes + (entry->declared_size % block_bytes != 0 ? 1 : 0);
      demand.blocks = saturating_add(demand.blocks, std::max<std::uint64_t>(blocks, 1));
      ++demand.inodes;
    }
  }
  demand.blocks = saturating_add(demand.blocks, directories.size());
  demand.inodes += directories.size();
  return demand;
}

// Whether `demand` fits what the file system has above the reserves; false after an error line.
bool fits(const Demand& demand, const FreeSpace& space, const Destination& destination,
          const settings::BundleLimits& limits) {
  const auto& program_id = destination.program_id;
  const std::uint64_t needed = saturating_multiply(demand.blocks, space.block_bytes);
  const std::uint64_t free_bytes = space.free_bytes();
  if (needed > free_bytes || free_bytes - needed < limits.disk_reserve_bytes) {
    logger()->error(
        "Refusing the bundle for program {}: its {} bytes would leave less than the reserve of {} "
        "bytes free on the file system of '{}', which has {} bytes free",
        logging::printable(program_id), needed, limits.disk_reserve_bytes,
        destination.file_system.string(), free_bytes);
    return false;
  }
  if (const auto free_inodes = space.free_inodes;
      free_inodes &&
      (demand.inodes > *free_inodes || *free_inodes - demand.inodes < limits.disk_reserve_inodes)) {
    logger()->error(
        "Refusing the bundle for program {}: its {} files and directories would leave fewer than "
        "the reserve of {} inodes free on the file system of '{}', which has {} inodes free",
        logging::printable(program_id), demand.inodes, limits.disk_reserve_inodes,
        destination.file_system.string(), *free_inodes);
    return false;
  }
  return true;
}

// Unpacks every entry of the archive into the destination directory.
bool extract_entries(zip_t* archive, const Destination& destination) {
  const auto& program_id = destination.program_id;
  std::vector<char> buffer(kReadBytes);
  const auto count =
      static_cast<zip_uint64_t>(std::max<zip_int64_t>(0, zip_get_num_entries(archive, 0)));
  for (zip_uint64_t index = 0; index < count; ++index) {
    const auto entry = describe(archive, index);
    if (!entry) {
      log_unreadable_entry(index, program_id, entry.error());
      return false;
    }
    if (!is_safe_entry_name(entry->name)) {
      logger()->info("Skipping potentially unsafe or invalid path in zip: '{}' for program {}",
                     logging::printable(entry->name), logging::printable(program_id));
      continue;
    }
    const auto relative = relative_path(entry->name);
    const auto target = destination.directory / relative;
    const auto shown = destination.shown / relative;
    std::error_code error;

    if (entry->is_directory) {
      logger()->info("Creating directory: '{}' for program {}", logging::printable(shown.string()),
                     logging::printable(program_id));
      fs::create_directories(target, error);
      if (error) {
        logger()->error("Failed to create directory '{}': {}", logging::printable(shown.string()),
                        error.message());
        return false;
      }
      continue;
    }

    // A parent that is a file fails here rather than at the file's creation.
    if (!fs::is_directory(target.parent_path(), error)) {
      fs::create_directories(target.parent_path(), error);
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
    auto copy_error = copy_content(archive, *entry, file.get(), buffer);
    if (!copy_error && file.close() != 0) copy_error = files::system_error_text(errno);
    if (copy_error) {
      logger()->error("Failed to copy content to file '{}': {}", logging::printable(shown.string()),
                      *copy_error);
      return false;
    }
  }
  return true;
}

}  // namespace

std::uint64_t FreeSpace::free_bytes() const {
  return saturating_multiply(free_blocks, block_bytes);
}

tl::expected<FreeSpace, std::string> available_space(const fs::path& directory) {
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0) {
    return tl::unexpected(files::system_error_text(errno));
  }
  return free_space_of(info);
}

FreeSpace free_space_of(const struct statvfs& info) {
  FreeSpace space{.block_bytes = std::max<std::uint64_t>(info.f_frsize, 1),
                  .free_blocks = info.f_bavail};
  // A file system without a count of inodes (btrfs, for one) reports none in all.
  if (info.f_files != 0) space.free_inodes = info.f_favail;
  return space;
}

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

bool unpack(const fs::path& path, const Destination& destination,
            const settings::BundleLimits& limits, const FreeSpaceProbe& free_space) {
  const auto& program_id = destination.program_id;
  const auto archive = open_archive(path);
  if (!archive) {
    logger()->error("Failed to open ZIP archive for program {}: {}", logging::printable(program_id),
                    archive.error());
    return false;
  }
  auto space = free_space(destination.file_system);
  if (!space) {
    logger()->error("Refusing the bundle for program {}: the free space of '{}' is unknown: {}",
                    logging::printable(program_id), destination.file_system.string(),
                    space.error());
    return false;
  }
  space->block_bytes = std::max<std::uint64_t>(space->block_bytes, 1);
  const auto demand = survey(archive->get(), destination, limits, space->block_bytes);
  if (!demand || !fits(*demand, *space, destination, limits)) return false;

  const std::string shown = destination.shown.string();
  logger()->info("Starting file extraction to '{}' for program {}", logging::printable(shown),
                 logging::printable(program_id));
  if (!extract_entries(archive->get(), destination)) return false;
  logger()->info("File extraction complete for program {}", logging::printable(program_id));
  return true;
}

}  // namespace vendari::parts::deploy::archive
