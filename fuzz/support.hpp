#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "parts/text/rfc3339.hpp"

// What the fuzz targets share: a property that fails stops the run with a line that names it,
// and libFuzzer keeps the input that broke it.
namespace vendari::fuzz {

inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Piece sizes for feeding `total` bytes to a decoder that reads a stream, drawn from the bytes
// themselves so that a failing input replays the same way. Sizes run from 1 to 64; some are 1
// so that every boundary inside a header gets hit.
inline std::vector<std::size_t> piece_sizes(std::string_view bytes) {
  std::uint64_t state = 0xcbf29ce484222325u;  // FNV-1a of the input seeds the generator
  for (const char byte : bytes) state = (state ^ static_cast<unsigned char>(byte)) * 0x100000001b3u;
  std::vector<std::size_t> sizes;
  for (std::size_t fed = 0; fed < bytes.size();) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t size = state % 4 == 0 ? 1 : static_cast<std::size_t>(state >> 8) % 64 + 1;
    sizes.push_back(size);
    fed += size;
  }
  return sizes;
}

// The instant in the one form every reader takes: UTC, nine fractional digits, "Z". Nothing
// for a year outside 0000-9999, which RFC 3339 cannot write.
inline std::optional<std::string> canonical_rfc3339(const parts::text::rfc3339::Instant& instant) {
  using namespace std::chrono;
  const year_month_day date(floor<days>(instant.seconds));
  if (date.year() < year(0) || date.year() > year(9999)) return std::nullopt;
  return parts::text::rfc3339::format(instant,
                                      {.fraction = parts::text::rfc3339::Fraction::Nanoseconds});
}

// A stand-in for a secret (a password, a token) that a decoder's error must never quote: each
// "$" of an input becomes it, so seeds mark where secrets go.
inline constexpr std::string_view kSecret = "s3cr3t-Vx9q";

inline std::string with_secret(std::string_view input) {
  std::string text;
  for (const char c : input) {
    if (c == '$') {
      text += kSecret;
    } else {
      text += c;
    }
  }
  return text;
}

// Whether the error `text` holds the secret, or enough of it to give it away. An error about a
// key given twice names that key, and a key is a field's name, never a secret's place: the "$"
// the fuzzer put there is not a secret.
inline bool quotes_secret(std::string_view text) {
  if (text.starts_with("duplicate key ")) return false;
  return text.find(kSecret.substr(0, 6)) != std::string_view::npos ||
         text.find(kSecret.substr(5)) != std::string_view::npos;
}

// Whether `name` joined to `base` names a child of `base` itself: one component that no path
// resolution moves elsewhere.
inline bool names_one_child(const std::filesystem::path& base, std::string_view name) {
  const auto joined = base / std::string(name);
  return joined.parent_path() == base && joined.filename() == name &&
         joined.lexically_normal() == joined;
}

// A directory of its own below the system's temporary directory, removed with everything in
// it when the run ends.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string_view purpose) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / fmt::format("vendari-fuzz-{}-XXXXXX", purpose))
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vendari::fuzz
