#include "parts/network/websocket.hpp"

#include <deque>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "parts/network/transport/any_stream.hpp"
#include "parts/runtime/notice.hpp"

namespace vendari::parts::network::websocket {
namespace {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using namespace net::experimental::awaitable_operators;

using LinkSocket = ws::stream<network::transport::AnyStream>;

class WebSocketConnection;

// Watches the writes of one call: when they are not done within the connection's write limit,
// the connection is closed, which ends the write that waits for the peer with an error.
class WriteDeadline {
 public:
  explicit WriteDeadline(WebSocketConnection& connection);
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;
  ~WriteDeadline() {
    state_->done = true;  // also for a wait that has already completed but not yet run
    timer_.cancel();
  }

  // The text for a failed write: the limit's when it ran out, else the error's own.
  std::string failure(const boost::system::error_code& error) const;

 private:
  struct State {
    std::string reason;
    bool done = false;
    bool expired = false;
  };
  net::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class WebSocketConnection final : public Connection,
                                  public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(LinkSocket socket, Options options)
      : socket_(std::move(socket)),
        options_(std::move(options)),
        arrived_(socket_.get_executor()),
        taken_(socket_.get_executor()) {}

  void start() {
    socket_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      // A control frame that finds the queue full is dropped: nobody is taking frames.
      if (frames_.size() >= options_.queue_limit) return;
      Frame::Kind seen = Frame::Kind::Pong;
      switch (kind) {
        case ws::frame_type::pong:
          seen = Frame::Kind::Pong;
          break;
        case ws::frame_type::ping:
          seen = Frame::Kind::Ping;
          break;
        case ws::frame_type::close:
          seen = Frame::Kind::Close;
          break;
      }
      if (seen != Frame::Kind::Pong && !options_.all_kinds) return;
      frames_.push_back(Frame{seen, std::string(payload)});
      arrived();
    });
    net::co_spawn(socket_.get_executor(), read_frames(this->shared_from_this()), net::detached);
  }

  net::awaitable<std::optional<std::string>> send_texts(
      std::span<const std::string> texts) override {
    const WriteDeadline deadline(*this);
    for (const auto& text : texts) {
      socket_.text(true);
      auto [error, sent] =
          co_await socket_.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
      if (error) co_return deadline.failure(error);
    }
    co_return std::nullopt;
  }

  net::awaitable<std::optional<std::string>> ping() override {
    const WriteDeadline deadline(*this);
    auto [error] = co_await socket_.async_ping({}, net::as_tuple(net::use_awaitable));
    if (error) co_return deadline.failure(error);
    co_return std::nullopt;
  }

  net::awaitable<std::optional<Frame>> next_frame(runtime::Clock& clock,
                                                  runtime::Clock::Duration limit) override {
    if (frames_.empty() && !ended_ && limit > runtime::Clock::Duration::zero()) {
      // Only a wake-up is raced against the clock, never the frame itself, so a frame that
      // arrives just as time runs out stays queued for the next call. A wake-up may be left
      // from a frame that was taken without waiting: the wait goes on to the deadline.
      const auto deadline = clock.steady_now() + limit;
      while (frames_.empty() && !ended_ && clock.steady_now() < deadline) {
        // Named first: see the note on temporaries in parts/net.hpp.
        auto woken = arrived_.wait();
        auto expired = clock.sleep_until(deadline);
        co_await (std::move(woken) || std::move(expired));
      }
    }
    if (frames_.empty()) co_return std::nullopt;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    taken_.notify();
    co_return frame;
  }

  // A frame was queued, or the reading ended.
  void arrived() {
    arrived_.notify();
    if (options_.on_frame) options_.on_frame();
  }

  // A write the peer did not take in time: the connection ends as when the peer ends it, once.
  void expire(const std::string& reason) {
    if (closed_) return;
    close();
    if (options_.on_end) options_.on_end(reason);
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
        if (!self->closed_ && self->options_.on_end) self->options_.on_end(error.message());
        break;
      }
      const bool text = self->socket_.got_text();
      if (text || self->options_.all_kinds) {
        self->frames_.push_back(Frame{text ? Frame::Kind::Text : Frame::Kind::Binary,
                                      beast::buffers_to_string(buffer.data())});
        self->arrived();
      }
      buffer.consume(buffer.size());
      while (self->frames_.size() >= self->options_.queue_limit && !self->closed_) {
        co_await self->taken_.wait();
      }
    }
    self->ended_ = true;
    self->arrived();
  }

  friend class WriteDeadline;

  LinkSocket socket_;
  const Options options_;
  std::deque<Frame> frames_;
  // Each has one waiter at a time: whoever waits for the next frame, and the reader when the
  // queue is full.
  runtime::Notice arrived_;  // a frame was queued, or reading ended
  runtime::Notice taken_;    // a frame was taken, or the connection closed
  bool ended_ = false;
  bool closed_ = false;
};

WriteDeadline::WriteDeadline(WebSocketConnection& connection)
    : timer_(connection.socket_.get_executor(), connection.options_.write_limit) {
  state_->reason =
      fmt::format("the peer took no write within {} ms", connection.options_.write_limit.count());
  // The handler may run after this object is gone (a cancelled wait still completes), so it
  // holds nothing of it but the shared state, and the connection only weakly.
  timer_.async_wait(
      [state = state_, weak = connection.weak_from_this()](const boost::system::error_code& error) {
        if (error || state->done) return;  // the writes ended in time
        state->expired = true;
        if (const auto alive = weak.lock()) alive->expire(state->reason);
      });
}

std::string WriteDeadline::failure(const boost::system::error_code& error) const {
  return state_->expired ? state_->reason : error.message();
}

// The WebSocket handshake on a connected stream, within `limit`.
net::awaitable<tl::expected<ConnectionPtr, std::string>> upgrade(
    network::transport::AnyStream stream, const std::string& host_header, const std::string& target,
    std::chrono::milliseconds limit, Options options) {
  LinkSocket socket(std::move(stream));
  socket.next_layer().tcp().expires_never();
  ws::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limit;
  timeouts.idle_timeout = ws::stream_base::none();  // the users' own pings find dead peers
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  // The request carries what the protocol needs and nothing else.
  socket.set_option(ws::stream_base::decorator(
      [](ws::request_type& request) { request.erase(beast::http::field::user_agent); }));
  socket.read_message_max(options.max_message_bytes);
  auto [error] =
      co_await socket.async_handshake(host_header, target, net::as_tuple(net::use_awaitable));
  if (error) co_return tl::unexpected(error.message());
  auto connection = std::make_shared<WebSocketConnection>(std::move(socket), std::move(options));
  connection->start();
  co_return connection;
}

}  // namespace

net::awaitable<std::optional<std::string>> Connection::send_text(std::string text) {
  // Named first: see the note on temporaries in parts/net.hpp.
  const std::span<const std::string> one(&text, 1);
  co_return co_await send_texts(one);
}

net::awaitable<tl::expected<ConnectionPtr, std::string>> open(
    const network::transport::Transport& transport, boost::urls::url_view url,
    std::chrono::milliseconds limit, Options options) {
  using Result = tl::expected<ConnectionPtr, std::string>;
  const std::string scheme(url.scheme());
  if (scheme != "ws" && scheme != "wss") {
    co_return Result(tl::unexpect, fmt::format("unsupported URL scheme \"{}\"", scheme));
  }
  const bool secure = scheme == "wss";
  const network::transport::Peer peer{
      .scheme = scheme,
      .host = std::string(url.host_address()),
      .port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80")};
  const std::string host_header(url.encoded_host_and_port());
  const std::string target(url.encoded_target().empty() ? "/" : url.encoded_target());
  const auto deadline = std::chrono::steady_clock::now() + limit;

  auto stream = co_await network::transport::open(transport, peer, deadline);
  if (!stream) co_return Result(tl::unexpect, std::move(stream.error()));
  co_return co_await upgrade(std::move(*stream), host_header, target, limit, std::move(options));
}

}  // namespace vendari::parts::network::websocket
