// A frame from the command-and-control queue: the envelope, its base64 payload and the
// acknowledgement that echoes its message id. The payload comes out as well-formed UTF-8 or
// not at all, the acknowledgement is JSON that gives the id back unchanged, and the request in
// the payload is decoded as dispatch reads it.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "parts/cc/envelope.hpp"
#include "parts/cc/request.hpp"
#include "parts/text/encoding.hpp"
#include "parts/text/strict_json.hpp"

namespace cc = vendari::parts::cc;
namespace encoding = vendari::parts::text::encoding;
using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto envelope = cc::envelope::MessageEnvelope::decode(vendari::fuzz::as_text(data, size));
  if (!envelope) return 0;

  const auto acknowledgement =
      vendari::parts::text::strict_json::parse(cc::envelope::acknowledgement(envelope->message_id));
  require(acknowledgement && acknowledgement->is_object() && acknowledgement->size() == 2 &&
              acknowledgement->value("ack", false) &&
              acknowledgement->value("messageId", std::string()) == envelope->message_id,
          "the acknowledgement is JSON that echoes the message id");

  const auto payload = envelope->decode_payload();
  if (payload) {
    require(encoding::utf8_error(*payload).empty(), "a payload comes out as well-formed UTF-8");
    require(encoding::encode_base64(*payload) == envelope->payload,
            "the payload is what the envelope's base64 says");
    const auto request = cc::request::Request::decode(*payload);
    require(!(request.acknowledge && request.type == "request:remove-program"),
            "a removal is never acknowledged");
  } else {
    const auto bytes = encoding::decode_base64(envelope->payload);
    require(!bytes || !encoding::utf8_error(*bytes).empty(),
            "only bad base64 or ill-formed UTF-8 loses a payload");
  }
  return 0;
}
