#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/url/url_view.hpp>
#include <tl/expected.hpp>

#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime/clock.hpp"

// One WebSocket consumer connection to the message queue (ws:// or wss://).
namespace vendari::parts::cc::queue_connection {

// Where acknowledgements go: the connection the message came on.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // The error's text when the frame could not be sent.
  virtual net::awaitable<std::optional<std::string>> send_text(std::string text) = 0;
};

// What the link reads: a text frame, or the pong that answers one of its pings. Binary frames
// are dropped; the server's pings are answered by the connection itself.
struct QueueEvent {
  enum class Kind { Text, Pong };
  Kind kind = Kind::Text;
  std::string text;
};

// A live connection. It reads on its own from the moment it opens (so control frames are
// always answered) and keeps a few events for the link to take. All operations must be called
// from the executor the connection was opened on, which must be a strand or a single thread.
class QueueConnection : public MessageSink {
 public:
  // The error's text when the ping could not be sent.
  virtual net::awaitable<std::optional<std::string>> ping() = 0;
  // The next event, or nothing when none came within `limit` or the connection has ended.
  // `clock` must cancel its sleeps when asked (the system clock does).
  virtual net::awaitable<std::optional<QueueEvent>> next_event(runtime::Clock& clock,
                                                               runtime::Clock::Duration limit) = 0;
  // Drops the connection at once; what was not read is lost.
  virtual void close() = 0;
};
using QueueConnectionPtr = std::shared_ptr<QueueConnection>;

// Frames beyond this size end the connection rather than the agent's memory.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 20;

// Connects through `transport` (directly or through the proxy's tunnel), secures "wss" with TLS
// (the host name checked against the certificate and sent as SNI) within `limit`, then upgrades
// to WebSocket within `limit`. The error is the transport's own words; it never contains the
// URL, whose query holds the access token. `on_event`, when given, is called on the connection's
// executor whenever an event has been queued and when the connection has ended, so that the
// link can wait for that instead of looking.
net::awaitable<tl::expected<QueueConnectionPtr, std::string>> open_queue_connection(
    const network::transport::Transport& transport, boost::urls::url_view url,
    std::chrono::milliseconds limit, std::function<void()> on_event = {});

}  // namespace vendari::parts::cc::queue_connection
