#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vendari::testkit {

// ZIP compression methods by their number in the format.
enum class ZipMethod : std::uint16_t { Store = 0, Deflate = 8, Bzip2 = 12, Lzma = 14, Zstd = 93 };

// The system an archiver records as the entry's maker: it says how the external attributes read.
enum class ZipMadeOn : std::uint8_t { Dos = 0, Unix = 3 };

struct ZipEntry {
  std::string name;     // as stored, byte for byte
  std::string content;  // uncompressed; for a symbolic link, the link text
  ZipMethod method = ZipMethod::Deflate;
  // File type and permission bits as a Unix archiver records them: 0120777 is a symbolic link.
  std::uint32_t unix_mode = 0100644;
  bool utf8_name = false;  // flags the name as UTF-8; without the flag readers may take CP437
  bool wrong_crc = false;  // records a checksum that the content does not have
  // The uncompressed size both headers declare, when it is not the content's: a lying archive.
  std::optional<std::uint64_t> declared_size;
  // Sizes in the ZIP64 extra field, as archivers write them for entries of 4 GB and more.
  bool zip64 = false;
  // Flags the entry as encrypted; its data stays as `content` compresses.
  bool encrypted = false;
  ZipMadeOn made_on = ZipMadeOn::Unix;
  // External attributes for an entry made on DOS: 0x10 marks a directory.
  std::uint32_t dos_attributes = 0x20;
  // The entry's data as stored, instead of `content` compressed: for a method this builder has
  // no compressor for (LZMA), or data that is no valid stream at all.
  std::optional<std::string> raw_data;
  // Keeps only this many bytes of the data: a compressed stream cut short.
  std::optional<std::size_t> data_cut_to;
};

// A ZIP archive in memory: the entries' local headers and data in the given order, then the
// central directory. No data descriptors, every time stamp 1980-01-01 00:00.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace vendari::testkit
