/*
 * Writes a ZIP archive field by field, so that an entry can carry a wrong checksum, size, flag or
 * data stream while the rest stays well formed. For each entry make_zip appends the local header
 * and data to the archive and collects the matching record in a separate string, which follows the
 * last entry and is closed by the end record. The put functions write the low byte first whatever
 * the host's byte order, and size32 throws where a value would not fit 32 bits.
 */
#include "testkit/zip_builder.hpp"

#include <algorithm>
#include <stdexcept>

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

namespace vendari::testkit {
namespace {

std::uint32_t crc32_of(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// ZIP stores the bare deflate stream, without zlib's header and trailer: negative window bits.
std::string deflated(const std::string& bytes) {
  z_stream stream{};
  if (::deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("cannot start deflate");
  }
  // deflateBound gives the worst case for a single call, so one deflate with Z_FINISH must reach
  // Z_STREAM_END; any other status is a failure.
  std::string out(::deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = ::deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  ::deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("cannot deflate test data");
  return out;
}

std::string bzip2ed(const std::string& bytes) {
  // The room libbzip2 asks for so that incompressible input still fits: 1000 bytes get 1000 + 10 +
  // 600 = 1610.
  std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
  auto size = static_cast<unsigned>(out.size());
  if (::BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                                 static_cast<unsigned>(bytes.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("cannot bzip2 test data");
  }
  out.resize(size);
  return out;
}

std::string zstded(const std::string& bytes) {
  std::string out(::ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t size = ::ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  if (::ZSTD_isError(size)) throw std::runtime_error("cannot zstd test data");
  out.resize(size);
  return out;
}

std::string compressed(const ZipEntry& entry) {
  // Raw data wins over the method, whose number is still recorded in the headers. An Lzma entry
  // without it ends in the throw below.
  if (entry.raw_data) return *entry.raw_data;
  switch (entry.method) {
    case ZipMethod::Store:
      return entry.content;
    case ZipMethod::Deflate:
      return deflated(entry.content);
    case ZipMethod::Bzip2:
      return bzip2ed(entry.content);
    case ZipMethod::Zstd:
      return zstded(entry.content);
    case ZipMethod::Lzma:
      break;
  }
  throw std::logic_error("no compressor for this method: give the entry's raw data");
}

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFFu);
  out += static_cast<char>((value >> 8) & 0xFFu);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFFu);
  put16(out, value >> 16);
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}
std::uint32_t size32(std::uint64_t size) {
  // 0xFFFFFFFF itself is refused because it is kZip64Marker and would send readers to the extra
  // field.
  if (size > 0xFFFFFFFEu) throw std::length_error("beyond 4 GB only in ZIP64 entries");
  return static_cast<std::uint32_t>(size);
}

constexpr std::uint32_t kVersionNeeded = 63;
constexpr std::uint32_t kEncryptedFlag = 1u << 0;
constexpr std::uint32_t kUtf8NameFlag = 1u << 11;
// The day fills the low five bits and the month the next four, with years counted from 1980: 1 <<
// 5 | 1 = 0x21.
constexpr std::uint32_t kDosDate1980 = 0x21;  // 1980-01-01; the time field is 0
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFFu;

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const auto& entry : entries) {
    std::string data = compressed(entry);
    // Cut before the sizes are taken, so the recorded compressed size matches the bytes present
    // and later entries stay reachable; the uncompressed size and the checksum still describe the
    // full content.
    if (entry.data_cut_to) data.resize(std::min(data.size(), *entry.data_cut_to));
    // Flipping one bit makes the checksum differ from the true one whatever the content.
    const std::uint32_t crc = crc32_of(entry.content) ^ (entry.wrong_crc ? 1u : 0u);
    const std::uint32_t flags =
        (entry.utf8_name ? kUtf8NameFlag : 0) | (entry.encrypted ? kEncryptedFlag : 0);
    // Taken before this entry adds anything, since the directory record must point at the start of
    // the local header.
    const std::uint32_t offset = size32(archive.size());
    const std::uint64_t size = entry.declared_size.value_or(entry.content.size());
    // Both sizes in the ZIP64 extra field, the 32-bit fields set to the marker that points there.
    std::string extra;
    if (entry.zip64) {
      put16(extra, 0x0001);
      // The length of the two 8-byte sizes that follow, uncompressed first, then compressed.
      put16(extra, 16);
      put64(extra, size);
      put64(extra, data.size());
    }
    // What the local header and the central directory record share, from the method on.
    std::string common;
    put16(common, static_cast<std::uint32_t>(entry.method));
    put16(common, 0);  // time
    put16(common, kDosDate1980);
    put32(common, crc);
    put32(common, entry.zip64 ? kZip64Marker : size32(data.size()));
    put32(common, entry.zip64 ? kZip64Marker : size32(size));
    put16(common, size32(entry.name.size()));
    put16(common, size32(extra.size()));

    put32(archive, 0x04034b50);
    put16(archive, kVersionNeeded);
    put16(archive, flags);
    archive += common;
    archive += entry.name;
    archive += extra;
    archive += data;

    const bool unix = entry.made_on == ZipMadeOn::Unix;
    put32(directory, 0x02014b50);
    // The maker goes in the high byte: for Unix, 3 << 8 | 63 = 0x033F.
    put16(directory, (static_cast<std::uint32_t>(entry.made_on) << 8) | kVersionNeeded);
    put16(directory, kVersionNeeded);
    put16(directory, flags);
    directory += common;
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    // Unix mode bits sit in the upper half of the external attributes: 0100644 becomes 0x81A40000.
    put32(directory, unix ? entry.unix_mode << 16 : entry.dos_attributes);
    put32(directory, offset);
    directory += entry.name;
    directory += extra;
  }
  // Must be read before the directory is appended, as the end record gives its start.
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

}  // namespace vendari::testkit
