#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <tl/expected.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/online_check.hpp"
#include "parts/cc/queue_connection.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

// The command-and-control link: the consumer connection to the message queue, kept open while
// the agent is online by a pinger, a connector and a receiver.
namespace vendari::parts::cc::link {

using online_check::Authenticator;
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

// Opens the consumer connection of `channel` under a new subscription name, through `transport`;
// `on_event` as for `open_queue_connection`. Logs the outcome; nothing when it failed.
net::awaitable<QueueConnectionPtr> create_web_socket_client(network::transport::Transport transport,
                                                            std::string mq_base_url,
                                                            std::string channel, std::string token,
                                                            std::chrono::milliseconds limit,
                                                            std::function<void()> on_event = {});

// What the link tasks work with: the queue's URL, the rhythms, the connections' settings, the
// clock (which must cancel its sleeps when asked) and the mode from `shared`, and their own.
struct LinkContext {
  cc_global::Shared shared;
  Authenticator authenticate;
  std::shared_ptr<const dispatch::RequestHandlers> handlers;
};

// Starts the pinger, the connector and the receiver on `strand`, which every operation on the
// connection goes through, and returns. The tasks never end.
void start_maxq_worker_loop(net::strand<net::any_io_executor> strand, LinkContext context);

}  // namespace vendari::parts::cc::link
