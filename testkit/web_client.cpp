/*
 * Talks to a web server on loopback over blocking sockets: one HTTP/1.1 exchange through Beast,
 * raw bytes, or HTTP/2 through an nghttp2 client session. That session does no I/O itself:
 * send_pending moves its output to the socket, read_until feeds it what arrives, and the callbacks
 * record the results in the connection's stream map. Submitting only queues a request, so
 * exchange, ping or send_pending must follow before the server sees it. On HTTP/2 connections a
 * read error, a time-out, a failed write or a protocol error sets server_closed_, after which
 * read_until reads no more.
 */
#include "testkit/web_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

namespace vendari::testkit {
namespace {

namespace http = boost::beast::http;

constexpr std::chrono::seconds kReadLimit{10};

void connect(net::ip::tcp::socket& socket, std::uint16_t port, const net::ip::address& source,
             std::chrono::milliseconds read_limit = kReadLimit) {
  socket.open(net::ip::tcp::v4());
  // Port 0 lets the system pick the client's port while `source` fixes its address, which must be
  // IPv4 like the socket.
  socket.bind({source, 0});
  socket.connect({net::ip::address_v4::loopback(), port});
  timeval limit{};
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  limit.tv_sec = static_cast<time_t>(read_limit.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((read_limit.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// One read that gives up at the socket's receive time limit (SO_RCVTIMEO): Asio's blocking read
// would wait on through it.
std::size_t receive_some(net::ip::tcp::socket& socket, char* data, std::size_t size,
                         boost::system::error_code& error) {
  // recv returns 0 when the peer has closed and -1 with the reason in errno when the time limit
  // passes, which lets callers tell a closed connection from a silent one. `size` must not be 0,
  // since that result would read as a close.
  const auto count = ::recv(socket.native_handle(), data, size, 0);
  error = {};
  if (count > 0) return static_cast<std::size_t>(count);
  if (count == 0) {
    error = net::error::eof;
  } else {
    error = boost::system::error_code(errno, boost::system::system_category());
  }
  return 0;
}

// The entry only points at the caller's characters, which must live until the submit call returns.
// With NGHTTP2_NV_FLAG_NONE nghttp2 makes its own copies there and does not write through the
// pointers, so casting const away does no harm.
nghttp2_nv field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

WebReply http1_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const net::ip::address& source) {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  connect(socket, port, source);
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  WebReply reply{.status = response.result_int(), .content_type = {}, .body = response.body()};
  // A missing header leaves content_type as nullopt, which tells it apart from a header with an
  // empty value.
  if (const auto found = response.find(http::field::content_type); found != response.end()) {
    reply.content_type = std::string(found->value());
  }
  return reply;
}

}  // namespace

std::string to_string(HttpVersion version) {
  return version == HttpVersion::Http1 ? "Http1" : "Http2";
}

WebReply web_request(std::uint16_t port, HttpVersion version, std::string_view method,
                     std::string_view target, const net::ip::address& source) {
  if (version == HttpVersion::Http1) return http1_request(port, method, target, source);
  Http2Connection connection(port, source);
  const auto id = connection.submit(method, target);
  // A stream the server resets counts as closed too, so such a request returns normally, with
  // status 0 if no response header came before the reset.
  if (!connection.exchange({id})) throw std::runtime_error("the server ended the connection");
  return connection.stream(id).reply;
}

RawConnection::RawConnection(std::uint16_t port, const net::ip::address& source) : socket_(io_) {
  connect(socket_, port, source);
}

void RawConnection::send(std::string_view bytes) {
  net::write(socket_, net::buffer(bytes));
}

std::optional<std::string> RawConnection::read_until_closed(std::chrono::milliseconds limit) {
  // The limit runs anew for each recv, not over the whole call, and stays on the socket for later
  // reads. 0 ms would mean no limit at all to SO_RCVTIMEO.
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  char chunk[4096];
  for (;;) {
    boost::system::error_code error;
    const auto count = receive_some(socket_, chunk, sizeof chunk, error);
    received.append(chunk, count);
    // A reset counts as a close: TCP may send one instead of an orderly end when the server closes
    // with unread input.
    if (error == net::error::eof || error == net::error::connection_reset) return received;
    if (error) return std::nullopt;  // the time limit: still open
  }
}

std::optional<std::string> RawConnection::read_exactly(std::size_t count) {
  std::string received(count, '\0');
  // recv may return fewer bytes than asked, so each pass asks for the rest: with 4 of 9 bytes in,
  // the next call wants 5 at offset 4. Any error, the time limit included, drops what was read so
  // far.
  for (std::size_t at = 0; at < count;) {
    boost::system::error_code error;
    at += receive_some(socket_, received.data() + at, count - at, error);
    if (error) return std::nullopt;
  }
  return received;
}

// nghttp2 calls these from inside its receive and send functions. `user_data` is the connection
// passed to nghttp2_session_client_new, so the object must stay at its address for the session's
// life. Returning 0 tells nghttp2 to carry on.
struct Http2Connection::Callbacks {
  static Http2Connection& self(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    auto& reply = self(user_data).streams_[frame->hd.stream_id].reply;
    const std::string_view header(reinterpret_cast<const char*>(name), name_length);
    const std::string text(reinterpret_cast<const char*>(value), value_length);
    // HTTP/2 header names are lower case, so an exact comparison is enough. If an informational
    // response comes first, the final status overwrites it.
    if (header == ":status") reply.status = static_cast<unsigned>(std::stoul(text));
    if (header == "content-type") reply.content_type = text;
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t length, void* user_data) {
    self(user_data).streams_[stream_id].reply.body.append(reinterpret_cast<const char*>(data),
                                                          length);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only acknowledgements count; a PING from the server itself lacks the flag, and nghttp2
    // queues the answer to it.
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      ++self(user_data).pings_acknowledged_;
    }
    return 0;
  }
  // Runs for a normal end as well as for a reset; `error_code` is 0 for a stream that ended
  // normally.
  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                      void* user_data) {
    auto& stream = self(user_data).streams_[stream_id];
    stream.closed = true;
    stream.error_code = error_code;
    return 0;
  }
};

Http2Connection::Http2Connection(std::uint16_t port, const net::ip::address& source)
    : socket_(io_) {
  connect(socket_, port, source);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame);
  nghttp2_session_client_new(&session_, callbacks, this);
  // The session has its own copy of the callbacks, so the table can go now.
  nghttp2_session_callbacks_del(callbacks);
  // The protocol has a client open with a SETTINGS frame, even an empty one. It is only queued
  // here and leaves with the first send_pending.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Http2Connection::~Http2Connection() {
  nghttp2_session_del(session_);
}

std::int32_t Http2Connection::submit(
    std::string_view method, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<nghttp2_nv> headers{field(":method", method), field(":scheme", "http"),
                                  field(":authority", "127.0.0.1"), field(":path", path)};
  // HTTP/2 requires the pseudo-headers to come before the ordinary ones, so `extra` goes last.
  for (const auto& [name, value] : extra) headers.push_back(field(name, value));
  const auto id =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), nullptr, nullptr);
  // Negative values are nghttp2 errors. Valid ids are odd, as for all client streams: 1 for the
  // first request, then 3.
  if (id < 0) throw std::runtime_error(nghttp2_strerror(id));
  streams_[id];
  return id;
}

std::int32_t Http2Connection::submit_with_body(std::string_view path, std::string body) {
  const std::vector<nghttp2_nv> headers{field(":method", "POST"), field(":scheme", "http"),
                                        field(":authority", "127.0.0.1"), field(":path", path)};
  nghttp2_data_provider provider{};
  // nghttp2 pulls the body through this while send_pending runs, not during the submit, so storing
  // it in bodies_ once the id is known is early enough. For a 20000-byte body and a `length` of
  // 16384, the first call copies 16384 bytes and the second 3616 and sets EOF. An empty body sets
  // EOF at once.
  provider.read_callback = [](nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                              std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                              void* user_data) -> ssize_t {
    auto& [text, sent] = Callbacks::self(user_data).bodies_[stream_id];
    const auto count = std::min(length, text.size() - sent);
    std::memcpy(buffer, text.data() + sent, count);
    sent += count;
    if (sent == text.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  };
  const auto id =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider, this);
  if (id < 0) throw std::runtime_error(nghttp2_strerror(id));
  bodies_[id] = {std::move(body), 0};
  streams_[id];
  return id;
}

void Http2Connection::reset(std::int32_t stream_id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

void Http2Connection::send_pending() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    // The returned bytes stay valid only until the next call into the session, so each piece is
    // written out in full before asking for more. 0 means nothing is left to send.
    const auto length = nghttp2_session_mem_send(session_, &data);
    if (length <= 0) return;
    boost::system::error_code error;
    net::write(socket_, net::buffer(data, static_cast<std::size_t>(length)), error);
    if (error) {
      server_closed_ = true;
      return;
    }
  }
}

// An empty `wait_for` is satisfied at once, so the call then only sends.
bool Http2Connection::exchange(const std::vector<std::int32_t>& wait_for) {
  const auto all_closed = [&] {
    for (const auto id : wait_for) {
      if (!streams_[id].closed) return false;
    }
    return true;
  };
  send_pending();
  read_until(all_closed);
  return all_closed();
}

bool Http2Connection::ping() {
  // Fixed before sending, so acknowledgements already counted do not satisfy the wait: after 2 it
  // waits for the third. Frames of open streams that arrive meanwhile are recorded as usual.
  const auto acknowledged = pings_acknowledged_ + 1;
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  send_pending();
  return read_until([&] { return pings_acknowledged_ >= acknowledged; });
}

bool Http2Connection::read_until(const std::function<bool()>& done) {
  char chunk[16384];
  // `done` is tested before each read, so a condition that already holds never blocks on the
  // socket.
  while (!server_closed_ && !done()) {
    boost::system::error_code error;
    const auto count = receive_some(socket_, chunk, sizeof chunk, error);
    if (error) {
      server_closed_ = true;
      break;
    }
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(chunk), count) <
        0) {
      server_closed_ = true;
      break;
    }
    // Taking in data can queue frames of nghttp2's own, such as SETTINGS acknowledgements and
    // window updates. Left unsent, they could stall a large response once the flow-control window
    // is used up.
    send_pending();
  }
  // Asked once more because the condition may hold even though the connection has ended.
  return done();
}

}  // namespace vendari::testkit
