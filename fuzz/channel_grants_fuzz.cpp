// The cloud's list of log channels. Every "$" of the input stands for a secret the cloud might
// put in a channel URL: no error may quote it. Whatever the decoder accepts, the strict reader
// accepts too, as an array with one grant per element.
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel_manager/api_response.hpp"
#include "fuzz/support.hpp"
#include "parts/text/strict_json.hpp"

using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = vendari::fuzz::with_secret(vendari::fuzz::as_text(data, size));
  const auto grants = vendari::channel_manager::api_response::decode_channel_grants(body);
  if (!grants) {
    require(!vendari::fuzz::quotes_secret(grants.error()), "an error never quotes a value");
    return 0;
  }
  const auto strictly_read = vendari::parts::text::strict_json::parse(body);
  require(strictly_read.has_value(), "a decoded reply is one the strict reader takes");
  require(strictly_read->is_array() && strictly_read->size() == grants->size(),
          "one grant per element of the list");
  return 0;
}
