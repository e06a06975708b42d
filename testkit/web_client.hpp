#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/net.hpp"

struct nghttp2_session;

// Blocking clients of a local web server for tests: HTTP/1.1 through Beast, HTTP/2 with prior
// knowledge through nghttp2's client side, and raw bytes. Every read gives up after a while, so
// a server that never answers fails the test instead of hanging it.
namespace vendari::testkit {

struct WebReply {
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

enum class HttpVersion { Http1, Http2 };
std::string to_string(HttpVersion version);

// Clients connect to 127.0.0.1 from this address; another loopback address (127.0.0.2) stands
// for a client on the device's network.
inline const net::ip::address kDeviceAddress = net::ip::address_v4::loopback();

// One request on a connection of its own.
WebReply web_request(std::uint16_t port, HttpVersion version, std::string_view method,
                     std::string_view target, const net::ip::address& source = kDeviceAddress);

// A TCP connection to 127.0.0.1 that sends bytes as given.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const net::ip::address& source = kDeviceAddress);
  void send(std::string_view bytes);
  // Everything the server sends until it closes the connection; nullopt when it is still open
  // after `limit`.
  std::optional<std::string> read_until_closed(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next `count` bytes; nullopt when the server closes the connection first.
  std::optional<std::string> read_exactly(std::size_t count);

 private:
  net::io_context io_;
  net::ip::tcp::socket socket_;
};

// An HTTP/2 client connection for tests that need several streams at once.
class Http2Connection {
 public:
  struct Stream {
    WebReply reply;
    bool closed = false;
    std::uint32_t error_code = 0;  // of a reset stream
  };

  explicit Http2Connection(std::uint16_t port, const net::ip::address& source = kDeviceAddress);
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;
  ~Http2Connection();

  // Queues a request; `extra` headers are added as given. Nothing is sent until `exchange`.
  std::int32_t submit(std::string_view method, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& extra = {});
  // A POST with a body.
  std::int32_t submit_with_body(std::string_view path, std::string body);
  void reset(std::int32_t stream_id);
  // Sends what is queued, then reads until every stream in `wait_for` has closed or the server
  // ends the connection (or nothing comes for a while); whether they all closed.
  bool exchange(const std::vector<std::int32_t>& wait_for);
  // Sends what is queued without waiting for anything.
  void send_pending();
  // Sends a PING and reads until its acknowledgement; false when the server ends the
  // connection first.
  bool ping();

  const Stream& stream(std::int32_t id) { return streams_[id]; }
  bool server_closed() const { return server_closed_; }

 private:
  struct Callbacks;
  net::io_context io_;
  net::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies_;  // to send, and sent
  bool server_closed_ = false;
  std::size_t pings_acknowledged_ = 0;
  // Reads what comes and feeds the session until `done`; false when the server ends first.
  bool read_until(const std::function<bool()>& done);
};

}  // namespace vendari::testkit
