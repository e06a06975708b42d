// Frames from a WebSocket peer (the queue, a log channel) after the upgrade, as the agent's
// connection reads and queues them. Whatever the peer sends: every message taken is within the
// size limit, a text is well-formed UTF-8, the reading ends once the peer has gone, and the
// messages taken do not depend on how the bytes arrived.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "fuzz/support.hpp"
#include "parts/network/transport.hpp"
#include "parts/network/websocket.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/text/encoding.hpp"

namespace net = vendari::net;
namespace websocket = vendari::parts::network::websocket;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using vendari::fuzz::require;

namespace {

constexpr std::size_t kMaxMessage = 1024;

// The peer: takes the upgrade like any server, then writes the input as raw bytes in the pieces
// given, ends its side and waits for the agent's side to close, so that nothing it sent is lost
// to a reset.
net::awaitable<void> serve(tcp::acceptor& acceptor, std::string_view bytes,
                           std::vector<std::size_t> sizes) {
  auto [accepted, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
  if (accepted) co_return;
  boost::system::error_code ignored;
  // The pieces go as written, not held back until the upgrade's answer is acknowledged.
  socket.set_option(tcp::no_delay(true), ignored);
  beast::websocket::stream<beast::tcp_stream> server(std::move(socket));
  auto [upgraded] = co_await server.async_accept(net::as_tuple(net::use_awaitable));
  if (upgraded) co_return;
  auto& raw = server.next_layer().socket();
  for (const auto size : sizes) {
    const auto piece = bytes.substr(0, size);
    bytes.remove_prefix(piece.size());
    auto [error, written] =
        co_await net::async_write(raw, net::buffer(piece), net::as_tuple(net::use_awaitable));
    if (error) co_return;
  }
  raw.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 512> sink{};
  for (;;) {
    auto [error, read] =
        co_await raw.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
    if (error) co_return;
  }
}

struct Taken {
  std::vector<std::string> messages;  // texts and binaries, a text marked by a leading 'T'
  bool opened = false;
};

net::awaitable<void> take(const vendari::parts::network::transport::Transport& transport,
                          std::uint16_t port, Taken& taken) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  auto connection = co_await websocket::open(
      transport, *boost::urls::parse_uri(url), std::chrono::seconds(5),
      {.max_message_bytes = kMaxMessage, .queue_limit = 4, .all_kinds = true, .on_end = {}});
  if (!connection) co_return;
  taken.opened = true;
  vendari::parts::runtime::SystemClock clock;
  for (;;) {
    // Ends with nothing once the reading has ended and the queue is empty; the peer always ends
    // its side, so the wait never runs into its limit.
    const auto frame = co_await (*connection)->next_frame(clock, std::chrono::seconds(10));
    if (!frame) break;
    using Kind = websocket::Frame::Kind;
    if (frame->kind == Kind::Text || frame->kind == Kind::Binary) {
      require(frame->data.size() <= kMaxMessage, "a message taken is within the size limit");
      if (frame->kind == Kind::Text) {
        require(vendari::parts::text::encoding::utf8_error(frame->data).empty(),
                "a text taken is well-formed UTF-8");
      }
      taken.messages.push_back((frame->kind == Kind::Text ? "T" : "B") + frame->data);
    }
  }
  (*connection)->close();
}

Taken run(std::string_view bytes, std::vector<std::size_t> sizes) {
  static const vendari::parts::network::transport::Transport transport{
      .tls = nullptr,
      .proxies = std::make_shared<const vendari::parts::network::proxy::ProxySettings>()};
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
  Taken taken;
  net::co_spawn(io, serve(acceptor, bytes, std::move(sizes)), net::detached);
  net::co_spawn(io, take(transport, acceptor.local_endpoint().port(), taken), net::detached);
  io.run();
  require(taken.opened, "the upgrade of a local peer succeeds");
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = vendari::fuzz::as_text(data, size);
  const auto whole = run(bytes, {bytes.size()});
  const auto pieces = run(bytes, vendari::fuzz::piece_sizes(bytes));
  require(whole.messages == pieces.messages,
          "the messages taken do not depend on how the bytes arrived");
  return 0;
}
