// The progress stream of an image pull, one JSON object per line: the verdict (done, or the
// failure the engine reported, or a message that is not progress) does not depend on how the
// bytes arrive.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support.hpp"
#include "parts/deploy/engine_api.hpp"

namespace engine_api = vendari::parts::deploy::engine_api;
using vendari::fuzz::require;
using vendari::parts::deploy::engine_client::EngineError;

namespace {

struct Verdict {
  std::optional<std::string> failure;  // the error's kind and text
  bool at_end = false;                 // the failure came only with the end of the stream

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

std::string describe(const EngineError& error) {
  return std::to_string(static_cast<int>(error.kind)) + ": " + error.message;
}

Verdict read(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  engine_api::PullProgress progress;
  for (const auto size : sizes) {
    const auto piece = bytes.substr(0, size);
    bytes.remove_prefix(piece.size());
    if (auto failure = progress.feed(piece)) return {.failure = describe(*failure)};
  }
  if (auto failure = progress.finish()) return {.failure = describe(*failure), .at_end = true};
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = vendari::fuzz::as_text(data, size);
  const auto whole = read(bytes, {bytes.size()});
  require(read(bytes, std::vector<std::size_t>(bytes.size(), 1)) == whole,
          "byte by byte gives the same verdict as all at once");
  require(read(bytes, vendari::fuzz::piece_sizes(bytes)) == whole,
          "pieces of any size give the same verdict as all at once");
  if (whole.at_end) {
    require(!bytes.ends_with('\n'), "a stream that ends its last line was judged line by line");
  }
  return 0;
}
