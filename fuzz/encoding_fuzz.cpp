// Strict base64 and the UTF-8 check, as the queue's envelope uses them: every accepted base64
// text is the one encoding of its bytes, and the UTF-8 verdict agrees with JSON's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/support.hpp"
#include "parts/text/encoding.hpp"

namespace encoding = vendari::parts::text::encoding;
using vendari::fuzz::require;

namespace {

// nlohmann's serialiser refuses ill-formed UTF-8 with its own decoder, a reader independent of
// ours.
bool json_takes_as_utf8(std::string_view bytes) {
  try {
    (void)nlohmann::json(std::string(bytes)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = vendari::fuzz::as_text(data, size);

  if (const auto decoded = encoding::decode_base64(bytes)) {
    require(encoding::encode_base64(*decoded) == bytes,
            "an accepted base64 text is the encoding of what it decodes to");
  }
  const auto encoded = encoding::encode_base64(bytes);
  const auto round_trip = encoding::decode_base64(encoded);
  require(round_trip && *round_trip == bytes, "every encoding decodes to its bytes");

  std::string url_safe = encoding::encode_base64url(bytes);
  std::replace(url_safe.begin(), url_safe.end(), '-', '+');
  std::replace(url_safe.begin(), url_safe.end(), '_', '/');
  require(url_safe == encoded, "the URL-safe encoding differs only in its two letters");

  const bool well_formed = encoding::utf8_error(bytes).empty();
  require(well_formed == json_takes_as_utf8(bytes), "the UTF-8 check agrees with JSON's");
  const auto lossy = encoding::to_utf8_lossy(bytes);
  require(encoding::utf8_error(lossy).empty(), "the lossy conversion gives well-formed UTF-8");
  require(well_formed == (lossy == bytes), "well-formed UTF-8 passes the lossy conversion as is");

  // Log lines step through text sequence by sequence: that walk reaches the end exactly when the
  // text is well-formed.
  std::string_view rest = bytes;
  while (const auto length = encoding::utf8_sequence_length(rest)) rest.remove_prefix(length);
  require(rest.empty() == well_formed, "the sequence walk agrees with the UTF-8 check");
  return 0;
}
