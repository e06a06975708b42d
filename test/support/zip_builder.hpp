#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vendari::test_support {

// ZIP compression methods by their number in the format.
enum class ZipMethod : std::uint16_t { Store = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct ZipEntry {
  std::string name;     // as stored, byte for byte
  std::string content;  // uncompressed; for a symbolic link, the link text
  ZipMethod method = ZipMethod::Deflate;
  // File type and permission bits as a Unix archiver records them: 0120777 is a symbolic link.
  std::uint32_t unix_mode = 0100644;
  bool utf8_name = false;  // flags the name as UTF-8; without the flag readers may take CP437
  bool wrong_crc = false;  // records a checksum that the content does not have
  // The uncompressed size both headers declare, when it is not the content's: a lying archive.
  std::optional<std::uint32_t> declared_size;
};

// A ZIP archive in memory: the entries' local headers and data in the given order, then the
// central directory. No data descriptors, no ZIP64, every time stamp 1980-01-01 00:00.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace vendari::test_support
