/*
 * Serves scripted HTTPS replies on loopback and logs the requests it has read. The listener hands
 * each socket to a coroutine, which does the TLS handshake and then loops: read a request, find
 * the answer stored for its method and target, write it, and go on until the connection ends. The
 * answers and the log are shared between these coroutines and the test's own thread, so one mutex
 * guards both. The outer class only forwards to the nested one, which holds the state.
 */
#include "fakes/fake_api_server.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "fakes/server_support.hpp"
#include "parts/net.hpp"

namespace vendari::fakes {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// 67,108,864 bytes. Set on each parser because Beast's default for requests is 1 MiB, which a 3
// MiB test upload would exceed.
constexpr std::uint64_t body_limit = 64 * 1024 * 1024;

}  // namespace

class FakeApiServer::Server {
 public:
  Server(const ServerIdentity& identity, std::uint16_t port)
      : tls_(server_context(identity)),
        listener_(port, [this](net::ip::tcp::socket socket) { return serve(std::move(socket)); }) {}

  std::uint16_t port() const { return listener_.port(); }

  void on(std::string method, std::string target,
          std::function<HttpReply(const HttpExchange&)> answer) {
    std::lock_guard lock(mutex_);
    // A second call for the same method and target replaces the first answer. The target is
    // compared whole, query included, so "/time" and "/time?x" are different entries.
    answers_[{std::move(method), std::move(target)}] = std::move(answer);
  }

  std::vector<HttpExchange> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Any transport error ends this connection only: the client is gone or gave up.
  net::awaitable<void> serve(net::ip::tcp::socket socket) {
    TlsStream stream(std::move(socket), tls_);
    beast::error_code ec;
    // Reused by every await below and bound to ec by reference: each operation overwrites ec, so
    // it has to be checked before the next one starts.
    auto into_ec = net::redirect_error(net::use_awaitable, ec);
    co_await stream.async_handshake(ssl::stream_base::server, into_ec);
    if (ec) co_return;
    // Kept across requests, since one read may already pull in the first bytes of the next
    // request.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(body_limit);
      // The head is read alone so that the Expect field can be answered while the client still
      // holds back the body; the same parser then reads the rest.
      co_await http::async_read_header(stream, buffer, parser, into_ec);
      if (ec) co_return;
      // libcurl asks before sending a large body and otherwise waits a second before it goes on.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        co_await http::async_write(stream, go_on, into_ec);
        if (ec) co_return;
      }
      co_await http::async_read(stream, buffer, parser, into_ec);
      if (ec) co_return;

      const auto& request = parser.get();
      // The request is logged in here, before any close or delay, so a test can see it in
      // requests() while its reply is still pending.
      const HttpReply reply = answer({.method = std::string(request.method_string()),
                                      .target = std::string(request.target()),
                                      .headers = server_support::lower_cased_headers(request),
                                      .body = request.body()});
      if (reply.close_without_reply) co_return;
      if (reply.delay.count() > 0) {
        net::steady_timer timer(listener_.io(), reply.delay);
        co_await timer.async_wait(into_ec);
      }

      http::response<http::string_body> response;
      response.version(request.version());
      response.result(reply.status);
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      if (response.find(http::field::content_type) == response.end())
        response.set(http::field::content_type, "application/json");
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      // Derives Content-Length from the body, so it has to follow the assignment of the body.
      response.prepare_payload();
      co_await http::async_write(stream, response, into_ec);
      if (ec) co_return;
      if (!response.keep_alive()) {
        beast::get_lowest_layer(stream).expires_after(server_support::kShutdownLimit);
        co_await stream.async_shutdown(into_ec);
        co_return;
      }
    }
  }

  HttpReply answer(const HttpExchange& exchange) {
    std::function<HttpReply(const HttpExchange&)> scripted;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(exchange);
      const auto found = answers_.find({exchange.method, exchange.target});
      // Copied under the lock, so a later on() for the same key can replace the entry while this
      // copy runs.
      if (found != answers_.end()) scripted = found->second;
    }
    if (!scripted) return {.status = 404, .body = "{}"};
    return scripted(exchange);  // without the lock: the test's function may call requests()
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::function<HttpReply(const HttpExchange&)>>
      answers_;
  std::vector<HttpExchange> requests_;
  ssl::context tls_;
  // After everything the coroutines use, so that it goes first and takes them along.
  server_support::LoopbackListener listener_;
};

FakeApiServer::FakeApiServer(const ServerIdentity& identity, std::uint16_t port)
    : server_(std::make_unique<Server>(identity, port)) {}

FakeApiServer::~FakeApiServer() = default;

std::string FakeApiServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port());
}

std::uint16_t FakeApiServer::port() const {
  return server_->port();
}

void FakeApiServer::on(std::string method, std::string target,
                       std::function<HttpReply(const HttpExchange&)> answer) {
  server_->on(std::move(method), std::move(target), std::move(answer));
}

void FakeApiServer::reply(std::string method, std::string target, HttpReply reply) {
  on(std::move(method), std::move(target),
     [reply = std::move(reply)](const HttpExchange&) { return reply; });
}

std::vector<HttpExchange> FakeApiServer::requests() const {
  return server_->requests();
}

}  // namespace vendari::fakes
