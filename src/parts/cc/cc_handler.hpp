#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <tl/expected.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/net.hpp"

namespace vendari::parts::cc::cc_handler {

// One message of the queue's consumer API; other keys of the frame are skipped.
struct MessageEnvelope {
  std::string message_id;  // opaque; echoed in the acknowledgement
  std::string payload;     // standard base64 of the request's UTF-8 text

  // Strict: an object with both keys as strings, neither given twice.
  static std::optional<MessageEnvelope> decode(std::string_view frame);
  // The request text, or why it cannot be had.
  tl::expected<std::string, std::string> decode_payload() const;
};

// {"ack":true,"messageId":"..."}
std::string acknowledgement(std::string_view message_id);

// Where acknowledgements go: the connection the message came on.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // The error's text when the frame could not be sent.
  virtual net::awaitable<std::optional<std::string>> send_text(std::string text) = 0;
};

// A new consumer name for every connection: 10 letters and digits, uniformly drawn from a
// generator that the operating system seeded (one per thread).
std::string get_subscription_name();

// The queue consumer's URL: "{base}/{channel}/{subscription}?subscriptionType=Key_Shared&
// receiverQueueSize=50&token={token}", the query form-encoded. A base and channel that do not
// make a URL are an error, as a failed connection attempt.
tl::expected<boost::urls::url, std::string> consumer_url(std::string_view mq_base_url,
                                                         std::string_view channel,
                                                         std::string_view subscription,
                                                         std::string_view token);

// Decodes one text frame, has its request handled, then acknowledges it (never a removal).
net::awaitable<void> pre_prepare_message_proc(std::string frame, MessageSink& connection,
                                              const cc_global::RequestHandlers& handlers);

}  // namespace vendari::parts::cc::cc_handler
