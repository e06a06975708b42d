#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <tl/expected.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/cc/queue_connection.hpp"
#include "parts/net.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"
#include "parts/transport.hpp"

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

using queue_connection::MessageSink;
using queue_connection::QueueConnectionPtr;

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

// The command-and-control channel that an authentication named. The token is a secret.
struct ApiSocketCreds {
  std::string channel;
  std::string token;
};

// Authenticates with a new REST client and a fresh read of the configuration. Nothing when the
// cloud could not be reached or did not accept the agent.
net::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(
    settings::AgentSettings settings, runtime::BlockingExecutor blocking,
    transport::Transport transport);

using Authenticator = std::function<net::awaitable<std::optional<ApiSocketCreds>>()>;

// Opens the consumer connection of `channel` under a new subscription name, through `transport`.
// Logs the outcome; nothing when it failed.
net::awaitable<QueueConnectionPtr> create_web_socket_client(transport::Transport transport,
                                                            std::string mq_base_url,
                                                            std::string channel, std::string token,
                                                            std::chrono::milliseconds limit);

// Every `period` (the first time at once), authenticates and sets the mode: online after a
// success, autonomous after a failure. Each change is logged once; `became_online` runs at each
// switch to online. Never ends.
net::awaitable<void> periodically_check_online_state(
    runtime::Clock& clock, std::chrono::milliseconds period, Authenticator authenticate,
    cc_global::SharedConnectionMode connection_mode, std::function<void()> became_online);

// What the link tasks work with.
struct LinkContext {
  settings::Endpoints endpoints;
  settings::Timings timings;
  transport::Transport transport;
  runtime::Clock* clock = nullptr;  // must cancel its sleeps when asked
  Authenticator authenticate;
  cc_global::SharedConnectionMode connection_mode;
  std::shared_ptr<const cc_global::RequestHandlers> handlers;
};

// Starts the pinger, the connector and the receiver on `strand`, which every operation on the
// connection goes through, and returns. The tasks never end.
void start_maxq_worker_loop(net::strand<net::any_io_executor> strand, LinkContext context);

// Decodes one text frame, has its request handled, then acknowledges it (never a removal).
net::awaitable<void> pre_prepare_message_proc(std::string frame, MessageSink& connection,
                                              const cc_global::RequestHandlers& handlers);

}  // namespace vendari::parts::cc::cc_handler
