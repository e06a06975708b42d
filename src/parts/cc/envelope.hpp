#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "parts/cc/dispatch.hpp"
#include "parts/cc/queue_connection.hpp"
#include "parts/net.hpp"

// The queue's message envelope around each request, and its acknowledgement.
namespace vendari::parts::cc::envelope {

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

// Decodes one text frame, has its request handled, then acknowledges it (never a removal).
net::awaitable<void> pre_prepare_message_proc(std::string frame,
                                              queue_connection::MessageSink& connection,
                                              const dispatch::RequestHandlers& handlers);

}  // namespace vendari::parts::cc::envelope
