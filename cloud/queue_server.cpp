/*
 * Accepts TLS connections on loopback, answers their WebSocket upgrades and reads and writes the
 * frames by hand, recording what clients send. One coroutine per connection upgrades it and then
 * reads its frames; a second, started when the outbox gains a frame and none is running, writes
 * them out. Connections, `live_` and `held_` belong to the server's thread, so outside calls that
 * touch them are posted there, while records, counters and policies are shared with callers under
 * one mutex.
 */
#include "cloud/queue_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include "cloud/server_support.hpp"
#include "parts/net.hpp"
#include "parts/network/transport/any_stream.hpp"
#include "parts/text/encoding.hpp"

namespace vendari::cloud {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using parts::network::transport::AnyStream;
using parts::network::transport::TlsStream;

namespace opcode {
// Codes with bit 0x8 set are control frames; read_frames tells them apart by that bit, and they
// may arrive between the fragments of a message.
constexpr std::uint8_t continuation = 0x0;
constexpr std::uint8_t text = 0x1;
constexpr std::uint8_t binary = 0x2;
constexpr std::uint8_t close = 0x8;
constexpr std::uint8_t ping = 0x9;
constexpr std::uint8_t pong = 0xA;
}  // namespace opcode

constexpr std::uint16_t close_protocol_error = 1002;
// Bounds a single frame, in Frame::readable, and also a message gathered from fragments, in
// read_frames.
constexpr std::uint64_t message_limit = 64 * 1024 * 1024;

std::string accept_key(std::string_view client_key) {
  const std::string keyed = std::string(client_key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest.data());
  // The raw 20 digest bytes are encoded, not their hexadecimal form, which gives 28 characters.
  return parts::text::encoding::encode_base64(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// A server's frame: final, unmasked.
std::string encode_frame(std::uint8_t code, std::string_view payload) {
  std::string out(1, static_cast<char>(0x80 | code));
  const std::uint64_t size = payload.size();
  int length_bytes = 0;
  // Lengths below 126 fit in the second byte; 126 and 127 announce 2 or 8 length bytes, most
  // significant first. A payload of 300 bytes (0x012C) is sent with 126, 0x01, 0x2C.
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    out += static_cast<char>(126);
    length_bytes = 2;
  } else {
    out += static_cast<char>(127);
    length_bytes = 8;
  }
  for (int i = length_bytes - 1; i >= 0; --i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
  out += payload;
  return out;
}

std::string close_frame(std::uint16_t code) {
  // The code goes high byte first: 1002 is 0x03EA, sent as 0x03, 0xEA.
  const char payload[] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return encode_frame(opcode::close, std::string_view(payload, sizeof payload));
}

struct Frame {
  bool fin = false;
  std::uint8_t reserved = 0;  // extension bits; we negotiate none
  std::uint8_t code = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::string payload;  // unmasked; left empty when the frame is unreadable
  // When this is false, read_frame leaves the frame's bytes in the inbox, so the start of the next
  // frame is lost and the caller must stop reading.
  bool readable() const { return masked && length <= message_limit; }
};

// Frames are written only while Open or Closing. go_silent moves Open to Silent, close_with moves
// to Closing, and close_socket ends any state in Closed, which nothing leaves.
enum class State {
  Upgrading,
  Open,
  Silent,
  Closing,  // our close frame is on its way
  Closed,
};

// The server neither holds back its small frames nor delays its acknowledgements. A client's
// kernel keeps a small frame back while its previous one is unacknowledged; it then sends it as
// soon as the server has read that one, not when the server's delayed-ack timer fires, so a test
// that drives client and server on one thread and a manual clock sees every frame arrive before it
// moves time.
void acknowledge_at_once(net::ip::tcp::socket& socket) {
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

struct Connection {
  Connection(net::ip::tcp::socket socket, ssl::context& tls)
      : stream(TlsStream(std::move(socket), tls)) {
    boost::system::error_code ignored;
    stream.tcp().socket().set_option(net::ip::tcp::no_delay(true), ignored);
  }

  AnyStream stream;  // always TLS
  State state = State::Upgrading;
  std::string inbox;  // read, not yet parsed
  std::array<char, 16 * 1024> chunk{};
  std::deque<std::string> outbox;  // frames not yet written; only one write may be in flight
  // True from the moment `send` starts a drain until that drain stops writing; it is what keeps a
  // second drain from starting.
  bool writing = false;
  // Counted per connection for PongPolicy::EveryOther, apart from the server's total.
  std::size_t pings = 0;
  std::string channel;     // from the upgrade target
  // Meaningful only once the upgrade is accepted; until then it is 0, which may be another
  // connection's entry.
  std::size_t record = 0;  // its entry among the server's records
};

// The channel named by a consumer's upgrade target, ".../<channel>/<subscription>?...".
std::string channel_of(std::string_view target) {
  // The query goes first, since it may contain slashes. "/x/orders/agent?a=1/2" becomes
  // "/x/orders/agent", then "/x/orders", and yields "orders".
  std::string_view path = target.substr(0, target.find('?'));
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return {};
  path = path.substr(0, last);
  // With no slash left, rfind gives npos and npos + 1 wraps to 0, so "a/b" yields "a".
  return std::string(path.substr(path.rfind('/') + 1));
}
using ConnectionPtr = std::shared_ptr<Connection>;

// Makes at least `size` bytes available in the inbox; false once the connection is gone.
net::awaitable<bool> fill(Connection& connection, std::size_t size) {
  // `size` counts from the start of the inbox, bytes already there included. A read may bring more
  // than was asked for; the surplus stays for the next frame.
  while (connection.inbox.size() < size) {
    beast::error_code ec;
    const std::size_t got = co_await connection.stream.async_read_some(
        net::buffer(connection.chunk), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return false;
    // Not a lasting setting: the kernel may go back to delaying acknowledgements at any time.
    acknowledge_at_once(connection.stream.tcp().socket());
    connection.inbox.append(connection.chunk.data(), got);
  }
  co_return true;
}

// Nothing when the connection is gone.
net::awaitable<std::optional<Frame>> read_frame(Connection& connection) {
  // Indexes the inbox afresh on each call, because `fill` may move its storage. The cast keeps
  // bytes from 0x80 up from turning negative.
  const auto byte = [&connection](std::size_t at) {
    return static_cast<std::uint8_t>(connection.inbox[at]);
  };
  const bool got_start = co_await fill(connection, 2);
  if (!got_start) co_return std::nullopt;
  // For example, 0x81 0x85 is a final text frame, masked, with 5 bytes of payload.
  Frame frame{.fin = (byte(0) & 0x80) != 0,
              .reserved = static_cast<std::uint8_t>(byte(0) & 0x70),
              .code = static_cast<std::uint8_t>(byte(0) & 0x0F),
              .masked = (byte(1) & 0x80) != 0,
              .length = byte(1) & 0x7Fu};
  std::size_t header = 2;
  if (frame.length >= 126) {
    const std::size_t length_bytes = frame.length == 126 ? 2 : 8;
    const bool got_length = co_await fill(connection, header + length_bytes);
    if (!got_length) co_return std::nullopt;
    // 126 or 127 was only a marker, so it must be cleared before the real length is built: 0x01,
    // 0x2C gives 1, then 256 + 44 = 300.
    frame.length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i)
      frame.length = (frame.length << 8) | byte(header + i);
    header += length_bytes;
  }
  // Checked before the payload is awaited, so that a huge announced length never makes the inbox
  // grow to match.
  if (!frame.readable()) co_return frame;
  const auto size = static_cast<std::size_t>(frame.length);
  // The 4 bytes after the header are the masking key.
  const bool got_all = co_await fill(connection, header + 4 + size);
  if (!got_all) co_return std::nullopt;
  frame.payload = connection.inbox.substr(header + 4, size);
  // Payload byte i is XORed with key byte i % 4. The key is read from the inbox, so the frame is
  // erased only afterwards.
  for (std::size_t i = 0; i < size; ++i) frame.payload[i] ^= connection.inbox[header + i % 4];
  connection.inbox.erase(0, header + 4 + size);
  co_return frame;
}

}  // namespace

class QueueServer::Server {
 public:
  // With a thread of its own, the listener may serve a connection before this constructor returns.
  // That works because `listener_` is declared last, so the other members already exist.
  Server(const ServerIdentity& identity, std::uint16_t port, server_support::ServerThread thread)
      : tls_(server_context(identity)),
        listener_(
            port,
            [this](net::ip::tcp::socket socket) {
              return serve(std::make_shared<Connection>(std::move(socket), tls_));
            },
            thread) {}

  std::uint16_t port() const { return listener_.port(); }
  server_support::HandshakeCount handshakes() const { return handshakes_.total(); }
  std::size_t poll() { return listener_.poll(); }

  std::vector<QueueConnectionRecord> connections() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::size_t open_connections() const {
    std::lock_guard lock(mutex_);
    return open_connections_;
  }
  void set_pong_policy(PongPolicy policy) {
    std::lock_guard lock(mutex_);
    pong_policy_ = policy;
  }
  std::size_t pings_received() const {
    std::lock_guard lock(mutex_);
    return pings_received_;
  }
  std::size_t pongs_received() const {
    std::lock_guard lock(mutex_);
    return pongs_received_;
  }
  std::vector<std::string> received_texts() const {
    std::lock_guard lock(mutex_);
    return received_texts_;
  }
  // Takes precedence over the function given to check_upgrades, which is not asked while this
  // status is nonzero.
  void refuse_upgrades(unsigned status) {
    std::lock_guard lock(mutex_);
    refusal_status_ = status;
  }

  void check_upgrades(std::function<unsigned(const QueueConnectionRecord&)> check) {
    std::lock_guard lock(mutex_);
    check_ = std::move(check);
  }

  // The connections themselves are touched only on the server's thread. An empty channel is any.
  void push(std::string channel, std::string frame) {
    net::post(listener_.io(),
              [this, channel = std::move(channel), frame = std::move(frame)]() mutable {
                // `live_` is oldest first, so walking it backwards finds the newest match. Silent,
                // closing and closed connections are passed over.
                for (auto newest = live_.rbegin(); newest != live_.rend(); ++newest) {
                  const ConnectionPtr connection = newest->lock();
                  if (connection && connection->state == State::Open &&
                      (channel.empty() || connection->channel == channel)) {
                    send(connection, std::move(frame));
                    return;
                  }
                }
                held_.push_back({std::move(channel), std::move(frame)});
              });
  }
  // Only Open connections change: one that is Closing must stay so, or `drain` would stop before
  // its close frame is out. Frames still in the outbox of a silenced connection are not sent.
  void go_silent() {
    net::post(listener_.io(), [this] {
      for (const auto& weak : live_)
        if (const ConnectionPtr connection = weak.lock();
            connection && connection->state == State::Open)
          connection->state = State::Silent;
    });
  }
  // Reaches only upgraded connections, as one still in its handshake or request is not yet in
  // `live_`.
  void drop_connections() {
    net::post(listener_.io(), [this] {
      for (const auto& weak : live_)
        if (const ConnectionPtr connection = weak.lock()) close_socket(*connection);
    });
  }

 private:
  // The coroutine holds a shared reference, so the connection outlives its entry in `live_`, which
  // is weak. After a failed or refused upgrade that reference is let go here.
  net::awaitable<void> serve(ConnectionPtr connection) {
    const bool upgraded = co_await upgrade(connection);
    if (upgraded) co_await read_frames(connection);
  }

  net::awaitable<bool> upgrade(ConnectionPtr connection) {
    auto& stream = connection->stream;
    beast::error_code ec;
    auto into_ec = net::redirect_error(net::use_awaitable, ec);
    co_await stream.tls()->async_handshake(ssl::stream_base::server, into_ec);
    if (ec) co_return false;
    // Counted before the HTTP request is read, so a connection whose upgrade is then refused still
    // counts as a handshake.
    handshakes_.count(stream.tls()->native_handle());
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    co_await http::async_read(stream, buffer, parser, into_ec);
    if (ec) co_return false;
    const auto& request = parser.get();

    QueueConnectionRecord record{std::string(request.target()),
                                 server_support::lower_cased_headers(request)};
    const unsigned refusal = refusal_status(record);
    const auto client_key = request[http::field::sec_websocket_key];
    // The refusal asked for wins over 400, which is for requests that are not a version 13
    // WebSocket upgrade with a key.
    if (refusal != 0 || !beast::websocket::is_upgrade(request) || client_key.empty() ||
        request[http::field::sec_websocket_version] != "13") {
      http::response<http::string_body> response;
      response.result(refusal != 0 ? refusal : 400);
      response.body() = "upgrade refused";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(stream, response, into_ec);
      if (!ec) co_await shut_down(*connection);
      co_return false;
    }

    // The connection counts as open, and takes pushed frames, before the client can see the
    // answer: a test that saw its client connect then finds it recorded. The answer goes first
    // in the outbox, so no frame can overtake it.
    connection->state = State::Open;
    connection->channel = channel_of(record.target);
    record.open = true;
    {
      std::lock_guard lock(mutex_);
      // The index is taken under the same lock as the push_back, so it names this entry. Records
      // are never removed, which keeps it valid for the connection's whole life.
      connection->record = records_.size();
      records_.push_back(std::move(record));
      ++open_connections_;
    }
    // The HTTP read may have taken in the client's first frames along with the request; without
    // this they would be lost.
    connection->inbox = beast::buffers_to_string(buffer.data());
    send(connection,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
             accept_key(client_key) + "\r\n\r\n");
    // Drops entries whose connection is gone, so the list does not grow with every reconnect.
    std::erase_if(live_, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
    live_.push_back(connection);
    std::deque<std::pair<std::string, std::string>> still_held;
    // Frames keep their order, both those sent and those left. With frames held for "a", "" and
    // "b", a connection on "a" takes the first two and "b" waits on. Nothing here suspends, so a
    // push handled on this thread cannot overtake them.
    for (auto& [channel, frame] : held_) {
      if (channel.empty() || channel == connection->channel) {
        send(connection, std::move(frame));
      } else {
        still_held.emplace_back(std::move(channel), std::move(frame));
      }
    }
    held_ = std::move(still_held);
    co_return true;
  }

  net::awaitable<void> read_frames(ConnectionPtr connection) {
    std::string message;
    std::uint8_t message_code = opcode::text;
    bool in_message = false;
    for (;;) {
      const std::optional<Frame> frame = co_await read_frame(*connection);
      // The connection may have been closed during the wait, with a complete frame still in the
      // inbox.
      if (!frame || connection->state == State::Closed) break;
      const bool is_control = (frame->code & 0x8) != 0;
      // Silence skips the protocol checks and the message being gathered. Only an unreadable frame
      // ends it, since the next one could not be found.
      if (connection->state == State::Silent) {
        if (!frame->readable()) break;
        if (frame->code == opcode::ping) count_ping();
        continue;
      }
      // Control frames must be whole and at most 125 bytes long. A data frame must be a
      // continuation exactly when a message is under way: a new text frame in the middle of one
      // fails, and so does a continuation with nothing to continue.
      const bool well_formed =
          frame->readable() && frame->reserved == 0 &&
          (is_control ? frame->fin && frame->length <= 125 &&
                            (frame->code == opcode::close || frame->code == opcode::ping ||
                             frame->code == opcode::pong)
                      : frame->code <= opcode::binary &&
                            (frame->code == opcode::continuation) == in_message &&
                            message.size() + frame->payload.size() <= message_limit);
      if (!well_formed) {
        // Returns instead of breaking out of the loop, which would close the socket before the
        // close frame is written; `drain` closes it afterwards.
        close_with(connection, close_frame(close_protocol_error));
        co_return;
      }
      if (!is_control) {
        // Kept from the first fragment, because continuations carry code 0 and do not say what
        // they continue.
        if (!in_message) message_code = frame->code;
        message += frame->payload;
        in_message = !frame->fin;
        // Nothing records binary messages: the agent sends only text.
        if (frame->fin && message_code == opcode::text) {
          std::lock_guard lock(mutex_);
          received_texts_.push_back(std::move(message));
        }
        // Needed after the move too, which leaves the string's content unspecified; the next
        // message must start empty.
        if (frame->fin) message.clear();
      } else if (frame->code == opcode::ping) {
        const PongPolicy policy = count_ping();
        // Counted before the test, so with EveryOther the first ping (1) gets no pong and the
        // second (2) does. The pong repeats the ping's payload.
        ++connection->pings;
        if (policy == PongPolicy::Always ||
            (policy == PongPolicy::EveryOther && connection->pings % 2 == 0))
          send(connection, encode_frame(opcode::pong, frame->payload));
      } else if (frame->code == opcode::pong) {
        std::lock_guard lock(mutex_);
        ++pongs_received_;
      } else {
        // The answer repeats the client's status code, as a close handshake does.
        close_with(connection, encode_frame(opcode::close, frame->payload.substr(0, 2)));
        co_return;
      }
    }
    // Reached when the client is gone, the socket was closed here, or a silent connection got an
    // unreadable frame.
    close_socket(*connection);
  }

  // Must run on the server's thread. If a drain is already running, it picks up the new frame
  // after those before it.
  void send(const ConnectionPtr& connection, std::string frame) {
    connection->outbox.push_back(std::move(frame));
    if (connection->writing) return;
    connection->writing = true;
    net::co_spawn(listener_.io(), drain(connection), server_support::rethrow);
  }

  // Frames queued earlier still go out ahead of the close frame. Once the outbox is empty, `drain`
  // sees Closing, ends TLS and closes the socket.
  void close_with(const ConnectionPtr& connection, std::string close) {
    send(connection, std::move(close));
    connection->state = State::Closing;
  }

  net::awaitable<void> drain(ConnectionPtr connection) {
    const auto may_write = [&connection] {
      return connection->state == State::Open || connection->state == State::Closing;
    };
    // The state is tested before each frame, since it can change while a write is awaited.
    while (!connection->outbox.empty() && may_write()) {
      beast::error_code ec;
      // The frame stays in the outbox until it is written, because the write refers to its bytes;
      // adding to the back of a deque leaves the front element in place.
      co_await net::async_write(connection->stream, net::buffer(connection->outbox.front()),
                                net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        close_socket(*connection);
        break;
      }
      connection->outbox.pop_front();
    }
    connection->writing = false;
    // After a failed write the state is already Closed, so no TLS shutdown is tried on it.
    if (connection->state == State::Closing) {
      co_await shut_down(*connection);
      close_socket(*connection);
    }
  }

  // A TLS close waits for the client's close_notify, but not for ever.
  net::awaitable<void> shut_down(Connection& connection) {
    connection.stream.tcp().expires_after(server_support::kShutdownLimit);
    // The outcome changes nothing: `drain` closes the socket next, and a refused connection is let
    // go.
    beast::error_code ignored;
    co_await connection.stream.tls()->async_shutdown(
        net::redirect_error(net::use_awaitable, ignored));
  }

  void close_socket(Connection& connection) {
    // The reader, the writer and drop_connections may each close the same connection; this keeps
    // it from being subtracted from `open_connections_` twice.
    if (connection.state == State::Closed) return;
    // Read before the state is overwritten: a connection that never opened was not counted and has
    // no record to mark.
    const bool was_open = connection.state != State::Upgrading;
    connection.state = State::Closed;
    // Ends a pending read with an error, which lets read_frames finish.
    connection.stream.tcp().close();
    if (!was_open) return;
    std::lock_guard lock(mutex_);
    --open_connections_;
    records_[connection.record].open = false;
  }

  // Counts the ping and reads the policy under one lock, so a policy change falls clearly before
  // or after a ping.
  PongPolicy count_ping() {
    std::lock_guard lock(mutex_);
    ++pings_received_;
    return pong_policy_;
  }

  unsigned refusal_status(const QueueConnectionRecord& record) const {
    std::function<unsigned(const QueueConnectionRecord&)> check;
    {
      std::lock_guard lock(mutex_);
      if (refusal_status_ != 0 || !check_) return refusal_status_;
      // Copied so that it runs without the lock: a check that calls back into the server, for
      // `connections` say, would otherwise deadlock.
      check = check_;
    }
    return check(record);
  }

  // Guards the members from here to `check_`; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<QueueConnectionRecord> records_;
  std::size_t open_connections_ = 0;
  std::size_t pings_received_ = 0;
  std::size_t pongs_received_ = 0;
  std::vector<std::string> received_texts_;
  PongPolicy pong_policy_ = PongPolicy::Always;
  unsigned refusal_status_ = 0;
  std::function<unsigned(const QueueConnectionRecord&)> check_;

  // Server thread only.
  std::vector<std::weak_ptr<Connection>> live_;  // upgraded, oldest first
  // Pushed while no connection could take them, with the channel they are for.
  std::deque<std::pair<std::string, std::string>> held_;

  server_support::HandshakeCounter handshakes_;
  ssl::context tls_;
  // After everything the coroutines use, so that it goes first and takes them along.
  server_support::LoopbackListener listener_;
};

QueueServer::QueueServer(const ServerIdentity& identity, std::uint16_t port,
                         server_support::ServerThread thread)
    : server_(std::make_unique<Server>(identity, port, thread)) {}

// Defined here, where Server is a complete type, as the unique_ptr needs to delete it.
QueueServer::~QueueServer() = default;

std::string QueueServer::base_url() const {
  return "wss://127.0.0.1:" + std::to_string(port()) + "/ws/v2/consumer/persistent/public/default";
}

std::uint16_t QueueServer::port() const {
  return server_->port();
}

server_support::HandshakeCount QueueServer::handshakes() const {
  return server_->handshakes();
}

std::vector<QueueConnectionRecord> QueueServer::connections() const {
  return server_->connections();
}

std::size_t QueueServer::open_connections() const {
  return server_->open_connections();
}

void QueueServer::set_pong_policy(PongPolicy policy) {
  server_->set_pong_policy(policy);
}

std::size_t QueueServer::pings_received() const {
  return server_->pings_received();
}

std::size_t QueueServer::pongs_received() const {
  return server_->pongs_received();
}

std::vector<std::string> QueueServer::received_texts() const {
  return server_->received_texts();
}

void QueueServer::push_text(std::string frame) {
  // The frame is encoded on the caller's thread; the empty channel lets any open connection take
  // it.
  server_->push({}, encode_frame(opcode::text, frame));
}

void QueueServer::push_binary(std::string frame) {
  server_->push({}, encode_frame(opcode::binary, frame));
}

void QueueServer::push_text_to(const std::string& channel, std::string frame) {
  // An empty channel acts here as in push_text, matching any connection.
  server_->push(channel, encode_frame(opcode::text, frame));
}

void QueueServer::check_upgrades(std::function<unsigned(const QueueConnectionRecord&)> check) {
  server_->check_upgrades(std::move(check));
}

void QueueServer::go_silent() {
  server_->go_silent();
}

void QueueServer::drop_connections() {
  server_->drop_connections();
}

void QueueServer::refuse_upgrades(unsigned status) {
  server_->refuse_upgrades(status);
}

std::size_t QueueServer::poll() {
  return server_->poll();
}

}  // namespace vendari::cloud
