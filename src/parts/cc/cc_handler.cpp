/*
 * Handles one frame of the command-and-control queue, and builds the address and the name with
 * which the agent subscribes to it. A frame is JSON whose payload is base64 of a second JSON text,
 * the request; it is unwrapped, passed to the handlers and then, in most cases, acknowledged under
 * the envelope's message id. A frame that cannot be unwrapped is logged and dropped without an
 * acknowledgement.
 */
#include "parts/cc/cc_handler.hpp"

#include <random>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>

#include "parts/cc.hpp"
#include "parts/encoding.hpp"
#include "parts/logging.hpp"
#include "parts/strict_json.hpp"

namespace vendari::parts::cc::cc_handler {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::cc_handler");
  return instance;
}

constexpr std::string_view kRemoveProgram = "request:remove-program";
constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// HTML form encoding keeps letters, digits and "*-._" as they are and writes a space as "+".
constexpr boost::urls::grammar::lut_chars kFormUnreserved(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._");

// Encodes one query value. "a b+c" becomes "a+b%2Bc": the space turns into a plus, so a real plus
// has to be escaped to stay distinct.
std::string form_encode(std::string_view value) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(value, kFormUnreserved, options);
}

}  // namespace

// Takes the envelope apart but leaves the payload encoded. Both keys must be strings; other keys
// are ignored.
std::optional<MessageEnvelope> MessageEnvelope::decode(std::string_view frame) {
  const auto parsed = strict_json::parse(frame);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto id = parsed->find("messageId");
  const auto payload = parsed->find("payload");
  if (id == parsed->end() || !id->is_string() || payload == parsed->end() ||
      !payload->is_string()) {
    return std::nullopt;
  }
  return MessageEnvelope{id->get<std::string>(), payload->get<std::string>()};
}

tl::expected<std::string, std::string> MessageEnvelope::decode_payload() const {
  auto bytes = encoding::decode_base64(payload);
  if (!bytes) return tl::unexpected("Message envelope base64 decode error: " + bytes.error());
  // Base64 can carry any bytes, so the text is checked before it is parsed as JSON. The payload
  // "e30=" passes and gives "{}".
  if (auto error = encoding::utf8_error(*bytes); !error.empty()) {
    return tl::unexpected("Could not convert decoded bytes to utf8: " + error);
  }
  return std::move(*bytes);
}

std::string get_subscription_name() {
  // One generator per thread, seeded at that thread's first call, so no lock is needed.
  thread_local std::mt19937_64 generator = [] {
    std::random_device entropy;  // the kernel's random source
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }();
  // Both bounds are inclusive, hence the minus one: 62 characters give the indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kNameAlphabet.size() - 1);
  std::string name(10, ' ');
  for (auto& c : name) c = kNameAlphabet[pick(generator)];
  return name;
}

tl::expected<boost::urls::url, std::string> consumer_url(std::string_view mq_base_url,
                                                         std::string_view channel,
                                                         std::string_view subscription,
                                                         std::string_view token) {
  // The token is left out of this text, because a parse error quotes the text in full. It is added
  // only after parsing has succeeded.
  const std::string text = fmt::format("{}/{}/{}", mq_base_url, channel, subscription);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return tl::unexpected(fmt::format("invalid URL {}: {}", text, parsed.error().message()));
  boost::urls::url url(*parsed);
  // `query` is a view that edits `url` in place. It takes values already encoded, so each goes
  // through `form_encode` first; the token "a+b" ends up as "token=a%2Bb".
  auto query = url.encoded_params();
  query.append({"subscriptionType", form_encode("Key_Shared")});
  query.append({"receiverQueueSize", form_encode("50")});
  query.append({"token", form_encode(token)});
  return url;
}

// Gives {"ack":true,"messageId":"m1"} for "m1". `dump` throws on an id that is not UTF-8.
std::string acknowledgement(std::string_view message_id) {
  nlohmann::ordered_json ack;
  ack["ack"] = true;
  ack["messageId"] = message_id;
  return ack.dump();
}

net::awaitable<void> pre_prepare_message_proc(std::string frame, MessageSink& connection,
                                              const cc_global::RequestHandlers& handlers) {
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
  // Awaited before the acknowledgement, so a handler that throws leaves the message
  // unacknowledged.
  co_await parse_and_switch_message(*payload, handlers);

  // Only a request with a string type is acknowledged, and never a removal.
  const auto request = nlohmann::json::parse(*payload, nullptr, false);
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and ends
  // here too.
  if (!request.is_object()) co_return;
  const auto type = request.find("type");
  if (type == request.end() || !type->is_string() || type->get<std::string>() == kRemoveProgram) {
    co_return;
  }
  // `send_text` yields a value only on failure. That is logged and not retried here.
  if (auto error = co_await connection.send_text(acknowledgement(envelope->message_id))) {
    logger()->error("Failed to send ACK: {}", *error);
  } else {
    logger()->info("Sent ACK for message");
  }
}

}  // namespace vendari::parts::cc::cc_handler
