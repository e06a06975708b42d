// A followed container log as the engine sends it, 8-byte headers and payloads: the frames cut
// out do not depend on how the bytes arrive, and they are exactly the bytes they came from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support.hpp"
#include "parts/deploy/log_stream.hpp"

namespace log_stream = vendari::parts::deploy::log_stream;
using vendari::fuzz::require;

namespace {

struct Decoded {
  std::vector<std::pair<log_stream::LogSource, std::string>> frames;
  std::optional<std::string> error;
  std::size_t left_over = 0;  // bytes held after the last whole frame, when there is no error

  friend bool operator==(const Decoded&, const Decoded&) = default;
};

// Feeds `bytes` in pieces of the given sizes, taking every frame as soon as it is whole; each
// frame is copied before the next call, as the item lives only until then.
Decoded decode(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  log_stream::FrameDecoder decoder;
  Decoded out;
  auto take_frames = [&] {
    for (;;) {
      auto item = decoder.next();
      if (!item) {
        out.error = item.error();
        return false;
      }
      if (!*item) return true;
      out.frames.emplace_back((*item)->source, std::string((*item)->bytes));
    }
  };
  for (const auto size : sizes) {
    const auto piece = bytes.substr(0, size);
    bytes.remove_prefix(piece.size());
    if (piece.empty()) continue;
    const auto room = decoder.prepare(piece.size());
    std::memcpy(room.data(), piece.data(), piece.size());
    decoder.commit(piece.size());
    if (!take_frames()) return out;
  }
  out.left_over = decoder.held();
  return out;
}

std::string encode(log_stream::LogSource source, std::string_view payload) {
  std::string bytes{static_cast<char>(source), 0, 0, 0};
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>(length >> shift & 0xff));
  }
  return bytes.append(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = vendari::fuzz::as_text(data, size);
  const auto whole = decode(bytes, {bytes.size()});

  require(decode(bytes, std::vector<std::size_t>(bytes.size(), 1)) == whole,
          "byte by byte gives the same frames as all at once");
  require(decode(bytes, vendari::fuzz::piece_sizes(bytes)) == whole,
          "pieces of any size give the same frames as all at once");

  std::string reencoded;
  for (const auto& [source, payload] : whole.frames) reencoded += encode(source, payload);
  require(bytes.starts_with(reencoded), "the frames are the stream's leading bytes, in order");
  if (!whole.error) {
    require(reencoded.size() + whole.left_over == bytes.size(),
            "what is not a whole frame is held for the next read");
    if (whole.left_over >= log_stream::kFrameHeaderBytes) {
      const auto header = log_stream::parse_frame_header(bytes.substr(reencoded.size()));
      require(header && whole.left_over < log_stream::kFrameHeaderBytes + header->length,
              "only an incomplete frame is held back");
    }
  }
  return 0;
}
