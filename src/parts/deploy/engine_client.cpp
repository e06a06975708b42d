/*
 * Carries one HTTP/1.1 exchange per connection over the engine's Unix socket. `call` and `open`
 * both begin in `send_request`, which checks the socket path and headers, connects and writes the
 * request. `call` then reads the whole reply into a string under a size limit and drops the
 * connection, while `open` reads only the head and hands the stream, the read buffer and the
 * parser to a `SocketBody` that goes on from there. Failures on the way come back as `EngineError`
 * values, and a reply's status is passed on without being judged.
 */
#include "parts/deploy/engine_client.hpp"

#include <utility>

#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <sys/un.h>

namespace vendari::parts::deploy::engine_client {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Protocol = net::local::stream_protocol;
using Stream = beast::basic_stream<Protocol>;

EngineError transport_error(std::string message) {
  return EngineError{
      .kind = EngineErrorKind::Transport, .status = {}, .message = std::move(message)};
}

// Every code that arrives here becomes a `Transport` error. A caller that wants another kind for
// some code must test for it first, as `call` does for the body limit.
EngineError from_error_code(const boost::system::error_code& error) {
  // Beast reports an expired stream limit as its own `timeout` code.
  if (error == beast::error::timeout) return transport_error("the engine did not answer in time");
  return transport_error(error.message());
}

// Moves the JSON body out of `request`, so the same request cannot be built a second time. The 11
// is how Beast writes version 1.1.
http::request<http::string_body> make_http_request(EngineRequest& request) {
  http::request<http::string_body> message(request.verb, request.target, 11);
  // HTTP/1.1 requires a host; on a Unix socket its value means nothing.
  message.set(http::field::host, "localhost");
  // `set` replaces a field of the same name, so a caller's header can override the host above, but
  // the content type below wins over the caller's when there is a JSON body.
  for (auto& header : request.headers) message.set(header.name, header.value);
  if (request.json_body) {
    message.set(http::field::content_type, "application/json");
    message.body() = std::move(*request.json_body);
  }
  // Derives the Content-Length from the body, so it has to come after the body is in place.
  message.prepare_payload();
  return message;
}

// A connected socket with the request written, or the reason there is none.
net::awaitable<EngineResult<std::unique_ptr<Stream>>> send_request(
    const std::filesystem::path& socket_path, std::optional<std::chrono::milliseconds> timeout,
    EngineRequest& request) {
  using Result = EngineResult<std::unique_ptr<Stream>>;
  // A socket address holds a path of at most 107 bytes (and its terminating zero).
  constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
  // Checked here because the endpoint's constructor throws for a path that is too long, and
  // failures of this layer are returned, not thrown. With a `sun_path` of 108 bytes, 107 pass and
  // 108 are refused.
  const std::string path = socket_path.string();
  if (path.empty() || path.size() > kMaxSocketPath || path.find('\0') != std::string::npos) {
    co_return Result(tl::unexpect,
                     transport_error(fmt::format("cannot use \"{}\" as the engine socket", path)));
  }
  // The HTTP writer throws for a field it cannot hold; a header built from a peer's data (the
  // registry credentials) can be that long.
  for (const auto& header : request.headers) {
    // Name and value are each held to the limit on their own, while the message reports their sum:
    // a 15-byte name with a 70000-byte value is refused as "a header of 70015 bytes".
    if (header.name.size() > kMaxHeaderBytes || header.value.size() > kMaxHeaderBytes) {
      co_return Result(tl::unexpect,
                       EngineError{.kind = EngineErrorKind::Unsendable,
                                   .status = {},
                                   .message = fmt::format(
                                       "a header of {} bytes, more than the {} an HTTP field holds",
                                       header.name.size() + header.value.size(), kMaxHeaderBytes)});
    }
  }
  const Protocol::endpoint endpoint(path);

  auto stream = std::make_unique<Stream>(co_await net::this_coro::executor);
  // Sets one deadline for everything that follows on the stream, not a fresh one per operation: of
  // 10 seconds, a connect that takes 4 leaves 6 for the write and the reply. It stays armed when
  // the stream is returned, so the caller has to finish within it or lift it.
  if (timeout) stream->expires_after(*timeout);
  auto [connect_error] =
      co_await stream->async_connect(endpoint, net::as_tuple(net::use_awaitable));
  if (connect_error) {
    co_return Result(tl::unexpect,
                     transport_error(fmt::format("cannot reach the engine at \"{}\": {}",
                                                 socket_path.string(), connect_error.message())));
  }
  // A local of the coroutine, because the write only refers to the message and needs it alive
  // until it completes.
  auto message = make_http_request(request);
  auto [write_error, written] =
      co_await http::async_write(*stream, message, net::as_tuple(net::use_awaitable));
  if (write_error) co_return Result(tl::unexpect, from_error_code(write_error));
  co_return Result(std::move(stream));
}

// Owns all that is needed to go on reading after the head. The buffer belongs with the stream:
// reading the head may have taken in the first bytes of the body as well, and they would be lost
// with a fresh buffer.
class SocketBody final : public EngineBody {
 public:
  SocketBody(std::unique_ptr<Stream> stream, beast::flat_buffer buffer,
             std::unique_ptr<http::response_parser<http::buffer_body>> parser)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), parser_(std::move(parser)) {}

  // `out` needs room for at least one byte, since 0 is kept for the end of the body. Once the
  // parser is done, further calls return 0 again without touching the socket.
  net::awaitable<EngineResult<std::size_t>> read_some(net::mutable_buffer out) override {
    // A read may parse only framing (a chunk header) and hand over no body bytes; go on until
    // there are some or the body has ended.
    while (!parser_->is_done()) {
      // The parser writes straight into the caller's memory, and lowers `size` by what it wrote.
      // Both fields are therefore set anew for each read.
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      auto [error, consumed] = co_await http::async_read_some(*stream_, buffer_, *parser_,
                                                              net::as_tuple(net::use_awaitable));
      // What was offered less what is left: of 65536 bytes offered with 65036 still free, 500 were
      // filled.
      const std::size_t filled = out.size() - parser_->get().body().size;
      // `need_buffer` only says that `out` is full while the body goes on; the next call offers
      // new room.
      if (error && error != http::error::need_buffer) {
        co_return EngineResult<std::size_t>(tl::unexpect, from_error_code(error));
      }
      if (filled > 0) co_return filled;
    }
    co_return std::size_t{0};
  }

 private:
  std::unique_ptr<Stream> stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
};

}  // namespace

// The switch has no default, so a compiler can point out a kind added without a text. The line
// after it serves only values outside the enum.
std::string to_string(const EngineError& error) {
  switch (error.kind) {
    case EngineErrorKind::Status:
      return fmt::format("status {}: {}", error.status.value_or(0), error.message);
    case EngineErrorKind::Transport:
      return fmt::format("transport: {}", error.message);
    case EngineErrorKind::Stream:
      return fmt::format("reported by the engine: {}", error.message);
    case EngineErrorKind::Malformed:
      return fmt::format("malformed answer: {}", error.message);
    case EngineErrorKind::Unsendable:
      return fmt::format("cannot send: {}", error.message);
  }
  return error.message;
}

SocketEngineClient::SocketEngineClient(std::filesystem::path socket_path,
                                       std::optional<std::chrono::milliseconds> request_timeout)
    : socket_path_(std::move(socket_path)), request_timeout_(request_timeout) {}

net::awaitable<EngineResult<EngineReply>> SocketEngineClient::call(EngineRequest request) {
  using Result = EngineResult<EngineReply>;
  auto connected = co_await send_request(socket_path_, request_timeout_, request);
  if (!connected) co_return Result(tl::unexpect, std::move(connected.error()));
  // Still owned by `connected`, so the socket closes when this coroutine ends, whatever the
  // outcome.
  auto& stream = **connected;

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Has to be set before the read starts, as the parser enforces it while reading. It takes the
  // place of Beast's own default limit.
  parser.body_limit(kMaxReplyBytes);
  auto [error, read] =
      co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  // Tested ahead of the general case, which would report an oversized reply as a transport
  // failure.
  if (error == http::error::body_limit) {
    co_return Result(
        tl::unexpect,
        EngineError{.kind = EngineErrorKind::Malformed,
                    .status = {},
                    .message = fmt::format("a reply longer than {} bytes", kMaxReplyBytes)});
  }
  if (error) co_return Result(tl::unexpect, from_error_code(error));
  auto reply = parser.release();
  co_return EngineReply{.status = reply.result_int(), .body = std::move(reply.body())};
}

net::awaitable<EngineResult<EngineStream>> SocketEngineClient::open(EngineRequest request) {
  using Result = EngineResult<EngineStream>;
  auto connected = co_await send_request(socket_path_, request_timeout_, request);
  if (!connected) co_return Result(tl::unexpect, std::move(connected.error()));
  // Ownership is taken out of the result because the connection has to outlive this coroutine,
  // inside the returned body.
  auto stream = std::move(*connected);

  beast::flat_buffer buffer;
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  parser->body_limit(boost::none);  // a followed log has no end the client could know
  auto [error, read] =
      co_await http::async_read_header(*stream, buffer, *parser, net::as_tuple(net::use_awaitable));
  if (error) co_return Result(tl::unexpect, from_error_code(error));
  // Lifts the deadline set in `send_request`, which would otherwise cut off a followed log once
  // the request's time was up. Until the head has arrived the deadline still has to hold, so this
  // cannot move further up.
  stream->expires_never();

  const auto& head = parser->get();
  // The content type is copied into a string because the field's text lives in the parser, which
  // goes to the body next. A reply without that field gives an empty string.
  EngineStream result{.status = head.result_int(),
                      .content_type = std::string(head[http::field::content_type]),
                      .body = nullptr};
  result.body =
      std::make_unique<SocketBody>(std::move(stream), std::move(buffer), std::move(parser));
  co_return result;
}

EngineClientFactory socket_engine_factory(std::filesystem::path socket_path,
                                          std::chrono::milliseconds request_timeout) {
  // The lambda keeps its own copy of the path and can be called any number of times; no connection
  // is made until the new client's `call` or `open` runs.
  return
      [socket_path = std::move(socket_path), request_timeout]() -> std::unique_ptr<EngineClient> {
        return std::make_unique<SocketEngineClient>(socket_path, request_timeout);
      };
}

}  // namespace vendari::parts::deploy::engine_client
