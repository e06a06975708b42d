/*
 * Forwards each operation on a connection to whichever stream the variant holds, plain TCP or TLS.
 * `open` picks the alternative once, from the peer's scheme, and nothing here changes it
 * afterwards. The header's templates reduce buffers and handlers to fixed types before calling in,
 * so the code below is compiled for just two streams.
 */
#include "parts/network/transport/any_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vendari::parts::network::transport {

AnyStream::executor_type AnyStream::get_executor() {
  return std::visit([](auto& stream) -> executor_type { return stream.get_executor(); }, stream_);
}

boost::beast::tcp_stream& AnyStream::tcp() {
  return std::visit(
      [](auto& stream) -> boost::beast::tcp_stream& {
        return boost::beast::get_lowest_layer(stream);
      },
      stream_);
}

// `into` may be a temporary of the caller: the stream copies the buffer list when the operation
// starts. The memory the buffers point to must stay valid until the handler runs.
void AnyStream::read_some(const BufferList<net::mutable_buffer>& into,
                          const net::any_io_executor& runs_on, Completion handler) {
  std::visit(
      [&](auto& stream) {
        stream.async_read_some(into, net::bind_executor(runs_on, std::move(handler)));
      },
      stream_);
}

void AnyStream::write_some(const BufferList<net::const_buffer>& from,
                           const net::any_io_executor& runs_on, Completion handler) {
  std::visit(
      [&](auto& stream) {
        stream.async_write_some(from, net::bind_executor(runs_on, std::move(handler)));
      },
      stream_);
}

void AnyStream::teardown(boost::beast::role_type role, const net::any_io_executor& runs_on,
                         TeardownCompletion handler) {
  std::visit(
      [&](auto& stream) {
        using boost::beast::websocket::async_teardown;
        // The using-declaration adds Beast's generic overload, while argument-dependent lookup
        // finds the one for the actual stream type.
        async_teardown(role, stream, net::bind_executor(runs_on, std::move(handler)));
      },
      stream_);
}

void beast_close_socket(AnyStream& stream) {
  boost::system::error_code ignored;
  // Operations still pending on the socket complete with an error; no TLS shutdown is sent first.
  stream.tcp().socket().close(ignored);
}

net::awaitable<tl::expected<AnyStream, std::string>> open(const Transport& transport,
                                                          const Peer& peer, Deadline deadline) {
  using Result = tl::expected<AnyStream, std::string>;
  // The comparison is exact, so the scheme must already be in lower case: "wss" takes TLS, "ws"
  // goes on to the plain branch.
  if (peer.scheme == "https" || peer.scheme == "wss") {
    auto secure = co_await open_tls(transport, peer, deadline);
    if (!secure) co_return Result(tl::unexpect, std::move(secure.error()));
    co_return Result(AnyStream(std::move(*secure)));
  }
  auto plain = co_await open_tcp(transport, peer, deadline);
  if (!plain) co_return Result(tl::unexpect, std::move(plain.error()));
  co_return Result(AnyStream(std::move(*plain)));
}

}  // namespace vendari::parts::network::transport
