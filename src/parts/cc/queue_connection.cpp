/*
 * Opens a WebSocket to the message queue and adapts it to the interface the link works with.
 * `open_queue_connection` fixes the options, awaits the opening and wraps the result in a
 * `LinkConnection`, which forwards sends, pings and the close unchanged. Incoming frames wait in
 * the connection's bounded queue until `next_event` takes one and turns it into a `QueueEvent`.
 */
#include "parts/cc/queue_connection.hpp"

#include <utility>

#include "parts/logging.hpp"
#include "parts/network/websocket.hpp"

namespace vendari::parts::cc::queue_connection {
namespace {

// Built on first use rather than at static initialisation, and then shared by later calls.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::queue_connection");
  return instance;
}

// Events waiting for the link. A full queue stops the reading, which is the back-pressure the
// queue's own receiver window expects.
constexpr std::size_t kEventQueue = 16;

// The link's view of a WebSocket connection: texts and pongs.
class LinkConnection final : public QueueConnection {
 public:
  explicit LinkConnection(network::websocket::ConnectionPtr connection)
      : connection_(std::move(connection)) {}

  // Not a coroutine: it hands on the connection's own awaitable, so nothing here keeps this object
  // alive while the send is awaited.
  net::awaitable<std::optional<std::string>> send_text(std::string text) override {
    return connection_->send_text(std::move(text));
  }

  net::awaitable<std::optional<std::string>> ping() override { return connection_->ping(); }

  net::awaitable<std::optional<QueueEvent>> next_event(runtime::Clock& clock,
                                                       runtime::Clock::Duration limit) override {
    // Only texts and pongs are queued (see the options below).
    const auto frame = co_await connection_->next_frame(clock, limit);
    if (!frame) co_return std::nullopt;
    // The pong's payload is dropped, so the link learns that a pong came but not which ping it
    // answers.
    if (frame->kind == network::websocket::Frame::Kind::Pong) {
      co_return QueueEvent{QueueEvent::Kind::Pong, {}};
    }
    co_return QueueEvent{QueueEvent::Kind::Text, frame->data};
  }

  void close() override { connection_->close(); }

 private:
  network::websocket::ConnectionPtr connection_;
};

}  // namespace

// `transport` is a reference and `url` a view, so what they refer to must outlive the awaited
// call.
net::awaitable<tl::expected<QueueConnectionPtr, std::string>> open_queue_connection(
    const network::transport::Transport& transport, boost::urls::url_view url,
    std::chrono::milliseconds limit, std::function<void()> on_event) {
  // `next_event` takes whatever is not a pong for text, so it relies on `all_kinds` staying false.
  // With 16 events of at most 1 MiB (1 << 20 bytes) each, a full queue holds up to 16 MiB of
  // payload.
  network::websocket::Options options{.max_message_bytes = kMaxFrameBytes,
                                      .queue_limit = kEventQueue,
                                      .all_kinds = false,
                                      .on_frame = std::move(on_event),
                                      .on_end = [](const std::string& reason) {
                                        // Captures nothing, so it does not depend on the
                                        // `LinkConnection` still existing when the connection
                                        // ends.
                                        logger()->info("Command-and-control connection ended: {}",
                                                       reason);
                                      }};
  auto connection = co_await network::websocket::open(transport, url, limit, std::move(options));
  if (!connection) co_return tl::unexpected(std::move(connection.error()));
  co_return std::make_shared<LinkConnection>(std::move(*connection));
}

}  // namespace vendari::parts::cc::queue_connection
