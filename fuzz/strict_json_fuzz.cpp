// The strict JSON reader behind every peer's record: what it accepts reads the same after a
// round trip and is nested no deeper than the limit, the envelope reader keeps no object that
// names a key twice, and no error quotes the text (each "$" of the input stands for a secret).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz/support.hpp"
#include "parts/text/strict_json.hpp"

namespace strict_json = vendari::parts::text::strict_json;
using vendari::fuzz::require;

namespace {

// How deeply arrays and objects nest in `value`: 0 for a scalar or an empty one. Walked with a
// stack of its own, so a deep value cannot overflow the call stack here.
std::size_t depth_of(const strict_json::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const strict_json::json*, std::size_t>> open{{&value, 0}};
  while (!open.empty()) {
    const auto [current, depth] = open.back();
    open.pop_back();
    if (!current->is_structured() || current->empty()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& member : *current) open.emplace_back(&member, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vendari::fuzz::with_secret(vendari::fuzz::as_text(data, size));
  const auto strict = strict_json::parse(text);
  const auto envelope = strict_json::parse_envelope(text);

  if (!strict) require(!vendari::fuzz::quotes_secret(strict.error()), "an error never quotes");
  if (!envelope) {
    require(!vendari::fuzz::quotes_secret(envelope.error().text), "an error never quotes");
  }

  if (strict) {
    require(depth_of(*strict) <= strict_json::kMaxDepth, "nothing deeper than the limit is read");
    require(envelope && *envelope == *strict,
            "the envelope reader leaves out nothing of a text without doubled keys");
    const auto again = strict_json::parse(strict->dump());
    require(again && *again == *strict, "an accepted value reads the same after a round trip");
  }
  if (envelope) {
    require(strict_json::parse(envelope->dump()).has_value(),
            "the envelope reader keeps no object that names a key twice");
  }
  return 0;
}
