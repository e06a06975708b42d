/*
 * Takes a queue frame apart in stages: JSON envelope, base64 payload, UTF-8 text, then the request
 * that is dispatched. A frame that fails before the request stage is logged and left
 * unacknowledged. Once dispatch returns, the acknowledgement depends on the request's own flag,
 * not on whether its handler succeeded.
 */
#include "parts/cc/envelope.hpp"

#include <utility>

#include "parts/logging.hpp"
#include "parts/text/encoding.hpp"
#include "parts/text/strict_json.hpp"

namespace vendari::parts::cc::envelope {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::envelope");
  return instance;
}

}  // namespace

std::optional<MessageEnvelope> MessageEnvelope::decode(std::string_view frame) {
  const auto parsed = text::strict_json::parse(frame);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto id = parsed->find("messageId");
  const auto payload = parsed->find("payload");
  // Each `end()` test comes before its `is_string()`, because an end iterator must not be
  // dereferenced.
  if (id == parsed->end() || !id->is_string() || payload == parsed->end() ||
      !payload->is_string()) {
    return std::nullopt;
  }
  return MessageEnvelope{id->get<std::string>(), payload->get<std::string>()};
}

tl::expected<std::string, std::string> MessageEnvelope::decode_payload() const {
  // For example, the payload "e30=" decodes to the two bytes "{}", which pass the UTF-8 check and
  // are returned as the text.
  auto bytes = text::encoding::decode_base64(payload);
  if (!bytes) return tl::unexpected("Message envelope base64 decode error: " + bytes.error());
  if (auto error = text::encoding::utf8_error(*bytes); !error.empty()) {
    return tl::unexpected("Could not convert decoded bytes to utf8: " + error);
  }
  return std::move(*bytes);
}

std::string acknowledgement(std::string_view message_id) {
  nlohmann::ordered_json ack;
  // Built as JSON rather than pasted together, so quotes or backslashes in the id are escaped.
  ack["ack"] = true;
  ack["messageId"] = message_id;
  return ack.dump();
}

net::awaitable<void> pre_prepare_message_proc(std::string frame,
                                              queue_connection::MessageSink& connection,
                                              const dispatch::RequestHandlers& handlers) {
  const auto envelope = MessageEnvelope::decode(frame);
  if (!envelope) {
    logger()->info("Unable to decode JSON");
    co_return;
  }
  const auto payload = envelope->decode_payload();
  if (!payload) {
    logger()->info("Error: {}", payload.error());
    co_return;
  }
  auto decoded = request::Request::decode(*payload);
  // Read before `decoded` is moved into the dispatcher, after which its contents can no longer be
  // relied on.
  const bool acknowledge = decoded.acknowledge;
  co_await dispatch::switch_message(std::move(decoded), handlers);
  if (!acknowledge) co_return;
  // The id is still at hand after the handler's wait because `envelope` lives in this coroutine; a
  // failed send is logged, not retried.
  if (auto error = co_await connection.send_text(acknowledgement(envelope->message_id))) {
    logger()->error("Failed to send ACK: {}", *error);
  } else {
    logger()->info("Sent ACK for message");
  }
}

}  // namespace vendari::parts::cc::envelope
