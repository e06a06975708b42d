// The strict JSON reader behind every peer's record: what it accepts reads the same after a
// round trip, and the envelope reader keeps no object that names a key twice.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "parts/strict_json.hpp"

namespace strict_json = vendari::parts::strict_json;
using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vendari::fuzz::as_text(data, size);
  const auto strict = strict_json::parse(text);
  const auto envelope = strict_json::parse_envelope(text);

  if (strict) {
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
