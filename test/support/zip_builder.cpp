/*
 * Builds ZIP archives in memory, writing the headers by hand so that an entry can carry a wrong
 * checksum or a false size. make_zip compresses each entry, appends its local header, name and
 * data to the archive, and collects a matching directory record in a second string. The directory
 * follows the last entry, and the end record closes the archive. libarchive supplies only the
 * compressed streams.
 */
#include "support/zip_builder.hpp"

#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>

namespace vendari::test_support {
namespace {

// Bitwise CRC-32 as ZIP uses it. `0u - (crc & 1u)` is all ones when the low bit is set and 0
// otherwise, so the polynomial is mixed in without a branch. Empty input gives 0.
std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char byte : bytes) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits.
    crc ^= static_cast<unsigned char>(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// libarchive's own compressors, through its "raw" format: the output is one plain compressed
// stream of `bytes`.
std::string compress_stream(const std::string& bytes, int (*add_filter)(archive*)) {
  archive* writer = archive_write_new();
  // The spare 4096 bytes leave room for stream headers and for data that does not shrink. If the
  // output still does not fit, the writer fails and this function throws.
  std::string out(bytes.size() + 4096, '\0');
  std::size_t used = 0;
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "data");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  // The chain keeps the calls in the order libarchive needs and stops at the first failure.
  // Closing flushes the compressor, so `used` is final only after it.
  const bool written =
      archive_write_set_format_raw(writer) == ARCHIVE_OK && add_filter(writer) == ARCHIVE_OK &&
      archive_write_open_memory(writer, out.data(), out.size(), &used) == ARCHIVE_OK &&
      archive_write_header(writer, entry) == ARCHIVE_OK &&
      archive_write_data(writer, bytes.data(), bytes.size()) ==
          static_cast<la_ssize_t>(bytes.size()) &&
      archive_write_close(writer) == ARCHIVE_OK;
  // Copied before the writer is freed, because the message belongs to the writer.
  const std::string error = written ? "" : archive_error_string(writer);
  archive_entry_free(entry);
  archive_write_free(writer);
  if (!written) throw std::runtime_error("cannot compress test data: " + error);
  out.resize(used);
  return out;
}

std::string compressed(const ZipEntry& entry) {
  switch (entry.method) {
    case ZipMethod::Store:
      return entry.content;
    case ZipMethod::Deflate: {
      // ZIP stores the bare deflate stream: without gzip's 10-byte header (no optional fields
      // here) and its 8-byte trailer of checksum and size.
      const std::string gzip = compress_stream(entry.content, archive_write_add_filter_gzip);
      if (gzip.size() < 18 || gzip[3] != 0) throw std::runtime_error("unexpected gzip header");
      return gzip.substr(10, gzip.size() - 18);
    }
    case ZipMethod::Bzip2:
      return compress_stream(entry.content, archive_write_add_filter_bzip2);
    case ZipMethod::Zstd:
      return compress_stream(entry.content, archive_write_add_filter_zstd);
  }
  throw std::logic_error("unknown method");
}

// Low byte first, as ZIP requires: 0x1234 becomes 34 12. Bits above the low 16 are dropped.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFFu);
  out += static_cast<char>((value >> 8) & 0xFFu);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFFu);
  put16(out, value >> 16);
}
std::uint32_t size32(std::size_t size) {
  // 0xFFFFFFFF is excluded as well, since ZIP uses it in 32-bit size fields to refer to a Zip64
  // record.
  if (size > 0xFFFFFFFEu) throw std::length_error("test archives stay below 4 GB");
  return static_cast<std::uint32_t>(size);
}

constexpr std::uint32_t kVersionNeeded = 63;
constexpr std::uint32_t kMadeOnUnix = 3u << 8;
constexpr std::uint32_t kUtf8NameFlag = 1u << 11;
constexpr std::uint32_t kDosDate1980 = 0x21;  // 1980-01-01; the time field is 0

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const auto& entry : entries) {
    const std::string data = compressed(entry);
    const std::uint32_t crc = crc32_of(entry.content) ^ (entry.wrong_crc ? 1u : 0u);
    const std::uint32_t flags = entry.utf8_name ? kUtf8NameFlag : 0;
    // Taken before the entry is appended. A first entry named `a` with stored content `hi` takes
    // 30 + 1 + 2 bytes, so the second starts at 33.
    const std::uint32_t offset = size32(archive.size());
    // What the local header and the central directory record share, from the method on.
    std::string common;
    put16(common, static_cast<std::uint32_t>(entry.method));
    put16(common, 0);  // time
    put16(common, kDosDate1980);
    put32(common, crc);
    put32(common, size32(data.size()));
    // A declared size replaces the real one in both headers, while the data stays unchanged.
    put32(common, entry.declared_size.value_or(size32(entry.content.size())));
    put16(common, size32(entry.name.size()));
    put16(common, 0);  // extra field length

    put32(archive, 0x04034b50);
    put16(archive, kVersionNeeded);
    put16(archive, flags);
    archive += common;
    archive += entry.name;
    archive += data;

    put32(directory, 0x02014b50);
    put16(directory, kMadeOnUnix | kVersionNeeded);
    put16(directory, kVersionNeeded);
    put16(directory, flags);
    directory += common;
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    // The Unix mode goes in the upper half: octal 0100644 (0x81A4) becomes 0x81A40000.
    put32(directory, entry.unix_mode << 16);
    put32(directory, offset);
    directory += entry.name;
  }
  // Must be taken before the directory is appended, or it would point past it.
  const std::uint32_t directory_offset = size32(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);  // this disk
  put16(archive, 0);  // disk of the central directory
  put16(archive, size32(entries.size()));
  put16(archive, size32(entries.size()));
  put32(archive, size32(directory.size()));
  put32(archive, directory_offset);
  put16(archive, 0);  // comment length
  return archive;
}

}  // namespace vendari::test_support
