/*
 * Accepts proxy clients on a loopback port and, for an acceptable CONNECT, relays bytes both ways
 * between the client and the requested peer. serve() takes each connection through its stages in
 * order: read the head, record it, check method, credentials and address, connect, confirm, then
 * run two pumps. A refusal at any check goes out through answer() and ends the connection. The
 * request list is shared between the coroutines and the test's thread, so a mutex guards it.
 */
#include "testkit/fake_connect_proxy.hpp"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cloud/server_support.hpp"
#include "parts/net.hpp"

namespace vendari::testkit {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

// Copies one direction of a tunnel until either side is done.
net::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> data{};
  for (;;) {
    auto [read_error, read] =
        co_await from.async_read_some(net::buffer(data), net::as_tuple(net::use_awaitable));
    // The end of the stream arrives here as an error too, so a normal close and a broken
    // connection leave the loop the same way.
    if (read_error) break;
    auto [write_error, written] = co_await net::async_write(to, net::buffer(data.data(), read),
                                                            net::as_tuple(net::use_awaitable));
    if (write_error) break;
  }
  boost::system::error_code ignored;
  // Passes the end of the stream on as a half-close, so that the other pump can still carry data
  // back. The socket may already be disconnected, hence the ignored error.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

class FakeConnectProxy::Server {
 public:
  explicit Server(std::optional<std::string> authorization)
      : authorization_(std::move(authorization)) {}

  std::uint16_t port() const { return listener_.port(); }

  std::vector<ProxyRequest> requests() const {
    // Returns a copy made under the lock, since a connection may append while the test looks at
    // the list.
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static net::awaitable<void> answer(tcp::socket& socket, http::status status) {
    http::response<http::empty_body> reply(status, 11);
    // An explicit zero length tells the client that no body follows. The result of the write is
    // dropped because the callers end the connection next either way.
    reply.content_length(0);
    (void)co_await http::async_write(socket, reply, net::as_tuple(net::use_awaitable));
  }

  // Any transport error ends this connection only.
  net::awaitable<void> serve(tcp::socket client) {
    // May end up holding bytes that followed the head; they belong to the tunnel and are forwarded
    // once it is open.
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [read_error, read] =
        co_await http::async_read_header(client, buffer, parser, net::as_tuple(net::use_awaitable));
    if (read_error) co_return;
    const auto& request = parser.get();
    ProxyRequest seen{.request_line = std::string(request.method_string()) + " " +
                                      std::string(request.target()) + " HTTP/1.1"};
    if (const auto field = request.find(http::field::proxy_authorization); field != request.end()) {
      seen.authorization = std::string(field->value());
    }
    {
      // Recorded before the checks, so refused requests show up in requests() as well. The block
      // releases the mutex before the next co_await, so it is not held while the coroutine is
      // suspended.
      const std::lock_guard lock(mutex_);
      requests_.push_back(seen);
    }
    if (request.method() != http::verb::connect) {
      co_await answer(client, http::status::method_not_allowed);
      co_return;
    }
    // A missing header leaves seen.authorization empty, which differs from any required value and
    // so gets 407 too.
    if (authorization_ && seen.authorization != authorization_) {
      co_await answer(client, http::status::proxy_authentication_required);
      co_return;
    }
    // Only loopback peers: a test never reaches out through the proxy.
    const std::string target(request.target());
    // The last colon separates the port, so "[::1]:4431" splits into "[::1]" and "4431"; the
    // brackets then go, as make_address does not accept them.
    const auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code address_error;
    const auto address = net::ip::make_address(host, address_error);
    // Host names other than localhost fail to parse as an address and are refused here without a
    // DNS lookup.
    if (colon == std::string::npos || address_error || !address.is_loopback()) {
      co_await answer(client, http::status::forbidden);
      co_return;
    }
    tcp::socket peer(listener_.io());
    const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
    auto [connect_error] = co_await peer.async_connect(tcp::endpoint(address, port),
                                                       net::as_tuple(net::use_awaitable));
    if (connect_error) {
      co_await answer(client, http::status::bad_gateway);
      co_return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [write_error, written] = co_await net::async_write(client, net::buffer(established),
                                                            net::as_tuple(net::use_awaitable));
    if (write_error) co_return;
    // Sent before the pumps start, so these early bytes reach the peer ahead of anything read
    // later.
    if (buffer.size() > 0) {  // the client did not wait for the answer
      (void)co_await net::async_write(peer, buffer.data(), net::as_tuple(net::use_awaitable));
    }
    // Waits for both directions, so one side finishing early does not cut off the other. Both
    // sockets live in this coroutine's frame until then.
    co_await (pump(client, peer) && pump(peer, client));
  }

  const std::optional<std::string> authorization_;
  mutable std::mutex mutex_;
  std::vector<ProxyRequest> requests_;
  // After everything the coroutines use, so that it goes first and takes them along.
  cloud::server_support::LoopbackListener listener_{
      0, [this](tcp::socket socket) { return serve(std::move(socket)); }};
};

FakeConnectProxy::FakeConnectProxy(std::optional<std::string> authorization)
    : server_(std::make_unique<Server>(std::move(authorization))) {}

FakeConnectProxy::~FakeConnectProxy() = default;

std::uint16_t FakeConnectProxy::port() const {
  return server_->port();
}

std::string FakeConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

std::vector<ProxyRequest> FakeConnectProxy::requests() const {
  return server_->requests();
}

}  // namespace vendari::testkit
