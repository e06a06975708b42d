#include "cloud/channel_server.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "parts/net.hpp"
#include "parts/network/transport/any_stream.hpp"

namespace vendari::cloud {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using parts::network::transport::AnyStream;
using parts::network::transport::TlsStream;

// The path of an upgrade target without its leading "/" and its query.
std::string channel_of(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

// What the server sends on a connection.
struct Outgoing {
  enum class Kind { Text, Binary, Ping };
  Kind kind = Kind::Text;
  std::string data;
};

struct ChannelPolicy {
  ChannelUpgrade upgrade = ChannelUpgrade::Accept;
  ChannelPings pings = ChannelPings::Answer;
};

// An accepted connection as the server's thread sees it, whatever its stream.
class Connection {
 public:
  explicit Connection(std::string name) : channel(std::move(name)) {}
  virtual ~Connection() = default;
  virtual void send(Outgoing frame) = 0;
  virtual void drop() = 0;

  const std::string channel;
  bool open = false;  // upgraded, and not yet closed by either side
  bool gone = false;  // its upgrade failed, or it closed
};

// The server does not delay its acknowledgements. The agent's kernel holds a small frame back
// while its previous one is unacknowledged; it then sends it as soon as the server has read that
// one, not when a delayed-ack timer fires, so a test that polls agent and server on one thread
// sees every frame arrive before it moves time. Not a lasting setting: it is renewed after
// every read.
void acknowledge_at_once(net::ip::tcp::socket& socket) {
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Drains a stream until the peer or the server ends it, looking at nothing.
net::awaitable<void> discard_until_closed(AnyStream& stream) {
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto [ec, size] =
        co_await stream.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    acknowledge_at_once(stream.tcp().socket());
  }
}

}  // namespace

class ChannelServer::Server {
 public:
  Server(ChannelScheme scheme, const ServerIdentity& identity, server_support::ServerThread thread,
         std::uint16_t port)
      : scheme_(scheme),
        tls_(server_context(identity)),
        listener_(
            port, [this](net::ip::tcp::socket socket) { return serve(std::move(socket)); },
            thread) {}

  ChannelScheme scheme() const { return scheme_; }
  std::uint16_t port() const { return listener_.port(); }
  server_support::HandshakeCount handshakes() const { return handshakes_.total(); }
  std::size_t poll() { return listener_.poll(); }

  void set_upgrade(const std::string& channel, ChannelUpgrade how) {
    std::lock_guard lock(mutex_);
    policies_[channel].upgrade = how;
  }
  void set_pings(const std::string& channel, ChannelPings how) {
    std::lock_guard lock(mutex_);
    policies_[channel].pings = how;
  }
  ChannelRecord record(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(channel);
    return found == records_.end() ? ChannelRecord{} : found->second;
  }

  // The connections themselves are touched only on the server's thread.
  void send(const std::string& channel, Outgoing frame) {
    net::post(listener_.io(), [this, channel, frame = std::move(frame)]() mutable {
      auto& connections = live_[channel];
      for (auto newest = connections.rbegin(); newest != connections.rend(); ++newest) {
        // A connection whose upgrade answer is on its way takes the frame once it is open.
        if (const auto connection = newest->lock(); connection && !connection->gone) {
          connection->send(std::move(frame));
          return;
        }
      }
    });
  }
  void drop_connections(const std::string& channel) {
    net::post(listener_.io(), [this, channel] {
      for (const auto& weak : live_[channel])
        if (const auto connection = weak.lock()) connection->drop();
    });
  }

 private:
  class WebSocketConnection final : public Connection,
                                    public std::enable_shared_from_this<WebSocketConnection> {
   public:
    WebSocketConnection(Server& server, std::string name, AnyStream stream)
        : Connection(std::move(name)), server_(server), socket_(std::move(stream)) {}

    net::awaitable<void> run(http::request<http::empty_body> request, ChannelPings pings) {
      // The agent's own pings find dead peers; this side must never send a frame by itself.
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = websocket::stream_base::none();
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      socket_.set_option(timeouts);
      socket_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        acknowledge_at_once(socket_.next_layer().tcp().socket());
        if (kind == websocket::frame_type::ping) server_.count_ping(channel);
      });
      // Reachable by drop_connections before the client can see the answer: a client that saw
      // its upgrade accepted and then asks for the drop must get it.
      server_.track(this->shared_from_this());
      auto [error] = co_await socket_.async_accept(request, net::as_tuple(net::use_awaitable));
      if (error) {
        gone = true;
        co_return;
      }
      open = true;
      server_.opened(channel);
      start_writing();
      if (pings == ChannelPings::Answer) {
        beast::flat_buffer buffer;
        for (;;) {
          auto [ec, size] = co_await socket_.async_read(buffer, net::as_tuple(net::use_awaitable));
          if (ec) break;
          acknowledge_at_once(socket_.next_layer().tcp().socket());
          if (socket_.got_text())
            server_.add_text(channel, beast::buffers_to_string(buffer.data()));
          buffer.consume(buffer.size());
        }
      } else if (pings == ChannelPings::Ignore) {
        co_await discard_until_closed(socket_.next_layer());
      } else {
        // Nothing is read: only closing the socket here (a drop, the server's end) ends this.
        auto& tcp = socket_.next_layer().tcp().socket();
        co_await tcp.async_wait(net::ip::tcp::socket::wait_error,
                                net::as_tuple(net::use_awaitable));
      }
      open = false;
      gone = true;
      server_.closed(channel);
    }

    void send(Outgoing frame) override {
      outbox_.push_back(std::move(frame));
      start_writing();
    }

    void drop() override {
      boost::system::error_code ignored;
      socket_.next_layer().tcp().socket().close(ignored);
    }

   private:
    // Only one write at a time, and none before the upgrade is done.
    void start_writing() {
      if (writing_ || !open || outbox_.empty()) return;
      writing_ = true;
      net::co_spawn(socket_.get_executor(), drain(this->shared_from_this()),
                    server_support::rethrow);
    }

    static net::awaitable<void> drain(std::shared_ptr<WebSocketConnection> self) {
      while (!self->outbox_.empty() && self->open) {
        const Outgoing& frame = self->outbox_.front();
        beast::error_code ec;
        if (frame.kind == Outgoing::Kind::Ping) {
          std::tie(ec) = co_await self->socket_.async_ping({}, net::as_tuple(net::use_awaitable));
        } else {
          self->socket_.text(frame.kind == Outgoing::Kind::Text);
          std::tie(ec, std::ignore) = co_await self->socket_.async_write(
              net::buffer(frame.data), net::as_tuple(net::use_awaitable));
        }
        if (ec) break;
        self->outbox_.pop_front();
      }
      self->writing_ = false;
    }

    Server& server_;
    websocket::stream<AnyStream> socket_;
    std::deque<Outgoing> outbox_;  // only one write may be in flight
    bool writing_ = false;
  };

  net::awaitable<void> serve(net::ip::tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    if (scheme_ == ChannelScheme::Ws) {
      // Named first: see the note on temporaries in parts/net.hpp.
      AnyStream stream(beast::tcp_stream(std::move(socket)));
      co_await serve_on(std::move(stream));
      co_return;
    }
    TlsStream secure(std::move(socket), tls_);
    auto [error] = co_await secure.async_handshake(ssl::stream_base::server,
                                                   net::as_tuple(net::use_awaitable));
    if (error) co_return;
    handshakes_.count(secure.native_handle());
    AnyStream stream(std::move(secure));
    co_await serve_on(std::move(stream));
  }

  net::awaitable<void> serve_on(AnyStream stream) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    auto [error, size] =
        co_await http::async_read(stream, buffer, request, net::as_tuple(net::use_awaitable));
    if (error) co_return;
    std::string channel = channel_of(request.target());
    const ChannelPolicy policy = policy_of(channel);
    if (policy.upgrade == ChannelUpgrade::Hang) {
      co_await discard_until_closed(stream);
      co_return;
    }
    if (policy.upgrade == ChannelUpgrade::Refuse || !websocket::is_upgrade(request)) {
      http::response<http::string_body> response;
      response.result(policy.upgrade == ChannelUpgrade::Refuse ? http::status::forbidden
                                                               : http::status::bad_request);
      response.body() = "upgrade refused";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(stream, response, net::as_tuple(net::use_awaitable));
      co_return;
    }
    auto connection =
        std::make_shared<WebSocketConnection>(*this, std::move(channel), std::move(stream));
    co_await connection->run(std::move(request), policy.pings);
  }

  ChannelPolicy policy_of(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    const auto found = policies_.find(channel);
    return found == policies_.end() ? ChannelPolicy{} : found->second;
  }

  void track(const std::shared_ptr<Connection>& connection) {
    auto& connections = live_[connection->channel];
    std::erase_if(connections,
                  [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
    connections.push_back(connection);
  }
  void opened(const std::string& channel) {
    std::lock_guard lock(mutex_);
    auto& record = records_[channel];
    ++record.upgrades;
    ++record.open_connections;
  }
  void closed(const std::string& channel) {
    std::lock_guard lock(mutex_);
    --records_[channel].open_connections;
  }
  void count_ping(const std::string& channel) {
    std::lock_guard lock(mutex_);
    ++records_[channel].pings;
  }
  void add_text(const std::string& channel, std::string text) {
    std::lock_guard lock(mutex_);
    records_[channel].texts.push_back(std::move(text));
  }

  const ChannelScheme scheme_;
  mutable std::mutex mutex_;
  std::map<std::string, ChannelPolicy> policies_;
  std::map<std::string, ChannelRecord> records_;

  // Server thread only: the upgraded connections of each channel, oldest first.
  std::map<std::string, std::vector<std::weak_ptr<Connection>>> live_;

  server_support::HandshakeCounter handshakes_;
  ssl::context tls_;
  // After everything the coroutines use, so that it goes first and takes them along.
  server_support::LoopbackListener listener_;
};

ChannelServer::ChannelServer(ChannelScheme scheme, const ServerIdentity& identity,
                             server_support::ServerThread thread, std::uint16_t port)
    : server_(std::make_unique<Server>(scheme, identity, thread, port)) {}

ChannelServer::~ChannelServer() = default;

std::string ChannelServer::url(const std::string& channel) const {
  return std::string(server_->scheme() == ChannelScheme::Ws ? "ws" : "wss") +
         "://127.0.0.1:" + std::to_string(port()) + "/" + channel;
}

std::uint16_t ChannelServer::port() const {
  return server_->port();
}

server_support::HandshakeCount ChannelServer::handshakes() const {
  return server_->handshakes();
}

void ChannelServer::set_upgrade(const std::string& channel, ChannelUpgrade how) {
  server_->set_upgrade(channel, how);
}

void ChannelServer::set_pings(const std::string& channel, ChannelPings how) {
  server_->set_pings(channel, how);
}

ChannelRecord ChannelServer::record(const std::string& channel) const {
  return server_->record(channel);
}

std::vector<std::string> ChannelServer::texts(const std::string& channel) const {
  return server_->record(channel).texts;
}

void ChannelServer::send_text(const std::string& channel, std::string text) {
  server_->send(channel, {Outgoing::Kind::Text, std::move(text)});
}

void ChannelServer::send_binary(const std::string& channel, std::string data) {
  server_->send(channel, {Outgoing::Kind::Binary, std::move(data)});
}

void ChannelServer::send_ping(const std::string& channel) {
  server_->send(channel, {Outgoing::Kind::Ping, {}});
}

void ChannelServer::drop_connections(const std::string& channel) {
  server_->drop_connections(channel);
}

std::size_t ChannelServer::poll() {
  return server_->poll();
}

}  // namespace vendari::cloud
