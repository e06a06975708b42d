#include "parts/cc/queue_connection.hpp"

#include <deque>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "parts/logging.hpp"

namespace vendari::parts::cc::queue_connection {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace net::experimental::awaitable_operators;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::queue_connection");
  return instance;
}

// Events waiting for the link. A full queue stops the reading, which is the back-pressure the
// queue's own receiver window expects.
constexpr std::size_t kEventQueue = 16;

// Wakes whoever waits on it; a wake-up with nobody waiting is lost, so waiters look at the state
// again after every wait, whoever won it.
class Signal {
 public:
  explicit Signal(const net::any_io_executor& executor)
      : timer_(executor, net::steady_timer::time_point::max()) {}
  net::awaitable<void> wait() { co_await timer_.async_wait(net::as_tuple(net::use_awaitable)); }
  void notify() { timer_.cancel(); }

 private:
  net::steady_timer timer_;
};

// The link's bytes: plain TCP for ws, TLS for wss. The WebSocket layer above it is one type for
// both, so its code is compiled and carried in the binary once rather than once per scheme.
class LinkStream {
 public:
  using executor_type = net::any_io_executor;

  explicit LinkStream(beast::tcp_stream plain) : stream_(std::move(plain)) {}
  explicit LinkStream(transport::TlsStream secure) : stream_(std::move(secure)) {}

  executor_type get_executor() {
    return std::visit([](auto& stream) -> executor_type { return stream.get_executor(); }, stream_);
  }

  // The TCP stream under TLS, or the stream itself: its expiry and its socket.
  beast::tcp_stream& tcp() {
    return std::visit(
        [](auto& stream) -> beast::tcp_stream& { return beast::get_lowest_layer(stream); },
        stream_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& to) {
          std::visit([&](auto& stream) { stream.async_read_some(to, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          std::visit([&](auto& stream) { stream.async_write_some(from, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }

  // How the WebSocket layer closes the socket (its handshake timeout) and ends the connection
  // (a TLS shutdown first when there is TLS), found by argument-dependent lookup. The link only
  // uses asynchronous operations, so there is no blocking teardown.
  friend void beast_close_socket(LinkStream& link) {
    boost::system::error_code ignored;
    link.tcp().socket().close(ignored);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, LinkStream& link, Handler&& handler) {
    std::visit(
        [&](auto& stream) {
          using websocket::async_teardown;
          async_teardown(role, stream, std::forward<Handler>(handler));
        },
        link.stream_);
  }

 private:
  std::variant<beast::tcp_stream, transport::TlsStream> stream_;
};

using LinkSocket = websocket::stream<LinkStream>;

class WebSocketConnection final : public QueueConnection,
                                  public std::enable_shared_from_this<WebSocketConnection> {
 public:
  explicit WebSocketConnection(LinkSocket socket)
      : socket_(std::move(socket)),
        arrived_(socket_.get_executor()),
        taken_(socket_.get_executor()) {}

  void start() {
    socket_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // A pong that finds the queue full is dropped: nobody is reading, so nobody pings.
      if (kind == websocket::frame_type::pong && events_.size() < kEventQueue) {
        events_.push_back(QueueEvent{QueueEvent::Kind::Pong, {}});
        arrived_.notify();
      }
    });
    net::co_spawn(socket_.get_executor(), read_frames(this->shared_from_this()), net::detached);
  }

  net::awaitable<std::optional<std::string>> send_text(std::string text) override {
    socket_.text(true);
    auto [error, sent] =
        co_await socket_.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
    if (error) co_return error.message();
    co_return std::nullopt;
  }

  net::awaitable<std::optional<std::string>> ping() override {
    auto [error] = co_await socket_.async_ping({}, net::as_tuple(net::use_awaitable));
    if (error) co_return error.message();
    co_return std::nullopt;
  }

  net::awaitable<std::optional<QueueEvent>> next_event(runtime::Clock& clock,
                                                       runtime::Clock::Duration limit) override {
    if (events_.empty() && !ended_) {
      // Only a wake-up is raced against the clock, never the event itself, so an event that
      // arrives just as time runs out stays queued for the next call.
      co_await (arrived_.wait() || clock.sleep_for(limit));
    }
    if (events_.empty()) co_return std::nullopt;
    QueueEvent event = std::move(events_.front());
    events_.pop_front();
    taken_.notify();
    co_return event;
  }

  void close() override {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.next_layer().tcp().socket().close(ignored);
    taken_.notify();
  }

 private:
  static net::awaitable<void> read_frames(std::shared_ptr<WebSocketConnection> self) {
    beast::flat_buffer buffer;
    while (!self->closed_) {
      auto [error, size] =
          co_await self->socket_.async_read(buffer, net::as_tuple(net::use_awaitable));
      if (error) {
        if (!self->closed_) {
          logger()->info("Command-and-control connection ended: {}", error.message());
        }
        break;
      }
      if (!self->socket_.got_text()) {
        buffer.consume(buffer.size());
        continue;
      }
      self->events_.push_back(
          QueueEvent{QueueEvent::Kind::Text, beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
      self->arrived_.notify();
      while (self->events_.size() >= kEventQueue && !self->closed_) co_await self->taken_.wait();
    }
    self->ended_ = true;
    self->arrived_.notify();
  }

  LinkSocket socket_;
  std::deque<QueueEvent> events_;
  Signal arrived_;  // an event was queued, or reading ended
  Signal taken_;    // an event was taken, or the connection closed
  bool ended_ = false;
  bool closed_ = false;
};

// The WebSocket handshake on a connected stream, within `limit`.
net::awaitable<tl::expected<QueueConnectionPtr, std::string>> upgrade(
    LinkStream stream, const std::string& host_header, const std::string& target,
    std::chrono::milliseconds limit) {
  LinkSocket socket(std::move(stream));
  socket.next_layer().tcp().expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limit;
  timeouts.idle_timeout = websocket::stream_base::none();  // the link's own pings find dead peers
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  // The request carries what the protocol needs and nothing else.
  socket.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  socket.read_message_max(kMaxFrameBytes);
  auto [error] =
      co_await socket.async_handshake(host_header, target, net::as_tuple(net::use_awaitable));
  if (error) co_return tl::unexpected(error.message());
  auto connection = std::make_shared<WebSocketConnection>(std::move(socket));
  connection->start();
  co_return connection;
}

}  // namespace

net::awaitable<tl::expected<QueueConnectionPtr, std::string>> open_queue_connection(
    const transport::Transport& transport, boost::urls::url_view url,
    std::chrono::milliseconds limit) {
  using Result = tl::expected<QueueConnectionPtr, std::string>;
  const std::string scheme(url.scheme());
  if (scheme != "ws" && scheme != "wss") {
    co_return Result(tl::unexpect, fmt::format("unsupported URL scheme \"{}\"", scheme));
  }
  const bool secure = scheme == "wss";
  const transport::Peer peer{
      .scheme = scheme,
      .host = std::string(url.host_address()),
      .port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80")};
  const std::string host_header(url.encoded_host_and_port());
  const std::string target(url.encoded_target().empty() ? "/" : url.encoded_target());
  const auto deadline = std::chrono::steady_clock::now() + limit;

  // Named first: see the note on temporaries in parts/net.hpp.
  if (!secure) {
    auto stream = co_await transport::open_tcp(transport, peer, deadline);
    if (!stream) co_return Result(tl::unexpect, std::move(stream.error()));
    LinkStream link(std::move(*stream));
    co_return co_await upgrade(std::move(link), host_header, target, limit);
  }
  auto stream = co_await transport::open_tls(transport, peer, deadline);
  if (!stream) co_return Result(tl::unexpect, std::move(stream.error()));
  LinkStream link(std::move(*stream));
  co_return co_await upgrade(std::move(link), host_header, target, limit);
}

}  // namespace vendari::parts::cc::queue_connection
