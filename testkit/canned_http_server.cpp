/*
 * Sends one fixed string to each client without looking at what it asked for. The listener hands
 * an accepted socket to serve(), which reads a request head, counts it, writes the reply and then
 * waits for the client to leave. The public class only forwards to Server.
 */
#include "testkit/canned_http_server.hpp"

#include <atomic>

#include "cloud/server_support.hpp"
#include "parts/net.hpp"

namespace vendari::testkit {

class CannedHttpServer::Server {
 public:
  Server(std::string reply, AfterReply after) : reply_(std::move(reply)), after_(after) {}

  std::uint16_t port() const { return listener_.port(); }
  std::size_t requests() const { return requests_; }

 private:
  // Any transport error ends this connection only.
  net::awaitable<void> serve(net::ip::tcp::socket socket) {
    boost::system::error_code ec;
    auto into_ec = net::redirect_error(net::use_awaitable, ec);
    std::string request;
    co_await net::async_read_until(socket, net::dynamic_buffer(request), "\r\n\r\n", into_ec);
    if (ec) co_return;
    // Counted before the reply is written, so a client that has its reply is already included in
    // requests().
    ++requests_;
    co_await net::async_write(socket, net::buffer(reply_), into_ec);
    if (ec) co_return;
    // Ends only the sending direction: the client sees the end of the stream after the reply,
    // while this side can still read.
    if (after_ == AfterReply::Close) socket.shutdown(net::ip::tcp::socket::shutdown_send, ec);
    // Waits for the client to close, so that it reads everything before the connection goes.
    std::string rest;
    co_await net::async_read(socket, net::dynamic_buffer(rest), into_ec);
  }

  const std::string reply_;
  const AfterReply after_;
  std::atomic<std::size_t> requests_{0};
  // Declared last, so it is destroyed before the reply and the counter that serve() reaches
  // through `this`.
  cloud::server_support::LoopbackListener listener_{
      0, [this](net::ip::tcp::socket socket) { return serve(std::move(socket)); }};
};

CannedHttpServer::CannedHttpServer(std::string reply, AfterReply after)
    : server_(std::make_unique<Server>(std::move(reply), after)) {}

CannedHttpServer::~CannedHttpServer() = default;

std::string CannedHttpServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(target);
}

std::size_t CannedHttpServer::requests() const {
  return server_->requests();
}

}  // namespace vendari::testkit
