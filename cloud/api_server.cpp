#include "cloud/api_server.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "cloud/server_support.hpp"
#include "parts/net.hpp"
#include "parts/network/transport/any_stream.hpp"
#include "parts/text/http_date.hpp"

namespace vendari::cloud {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using parts::network::transport::AnyStream;
using parts::network::transport::TlsStream;

constexpr std::uint64_t body_limit = 64 * 1024 * 1024;

}  // namespace

class ApiServer::Server {
 public:
  // The TLS context is made before the listener, whose thread may serve a client at once.
  Server(const std::optional<ServerIdentity>& identity, std::uint16_t port)
      : tls_(identity ? std::optional<ssl::context>(server_context(*identity)) : std::nullopt),
        listener_(port, [this](net::ip::tcp::socket socket) { return serve(std::move(socket)); }) {}

  bool secure() const { return tls_.has_value(); }
  std::uint16_t port() const { return listener_.port(); }

  void on(std::string method, std::string target, Responder answer) {
    std::lock_guard lock(mutex_);
    answers_[{std::move(method), std::move(target)}] = std::move(answer);
  }

  void otherwise(Responder answer) {
    std::lock_guard lock(mutex_);
    otherwise_ = std::move(answer);
  }

  std::vector<HttpExchange> requests() const {
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
  }

  void keep_requests(std::size_t keep) {
    std::lock_guard lock(mutex_);
    keep_ = keep;
    while (requests_.size() > keep_) requests_.pop_front();
  }

  std::size_t connections() const { return connections_.load(); }
  server_support::HandshakeCount handshakes() const { return handshakes_.total(); }

  // On the server's thread: a shut-down socket ends the read that waits on it. A connection still
  // busy with an exchange is closed as soon as it has written its reply; this returns once every
  // connection open at the call is closed.
  void close_idle_connections() {
    std::promise<void> done;
    net::post(listener_.io(), [this, &done] {
      for (Connection* connection : open_) {
        if (connection->idle) {
          shut_down(*connection->stream);
        } else if (!connection->close_when_idle) {
          connection->close_when_idle = true;
          ++closing_;
        }
      }
      if (closing_ == 0) {
        done.set_value();
      } else {
        all_closed_ = &done;
      }
    });
    done.get_future().wait();
  }

  net::awaitable<void> serve(net::ip::tcp::socket socket) {
    connections_.fetch_add(1);
    if (!tls_) {
      AnyStream stream(beast::tcp_stream(std::move(socket)));
      co_await exchange(stream);
      co_return;
    }
    TlsStream secure(std::move(socket), *tls_);
    beast::error_code ec;
    co_await secure.async_handshake(ssl::stream_base::server,
                                    net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    handshakes_.count(secure.native_handle());
    AnyStream stream(std::move(secure));
    co_await exchange(stream);
  }

  // A connection as `close_idle_connections` sees it; on the server's thread only.
  struct Connection {
    AnyStream* stream;
    bool idle = false;             // waiting for its next request
    bool close_when_idle = false;  // to be closed once its reply is written
  };

  static void shut_down(AnyStream& stream) {
    beast::error_code ignored;
    stream.tcp().socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  }

  // Any transport error ends this connection only: the client is gone or gave up.
  net::awaitable<void> exchange(AnyStream& stream) {
    Connection connection{.stream = &stream};
    open_.insert(&connection);
    // However the exchange ends, it is no longer open; a close that was waited for has happened.
    const auto gone = std::shared_ptr<void>(nullptr, [this, &connection](void*) {
      open_.erase(&connection);
      if (connection.close_when_idle && --closing_ == 0 && all_closed_ != nullptr) {
        std::exchange(all_closed_, nullptr)->set_value();
      }
    });
    beast::error_code ec;
    auto into_ec = net::redirect_error(net::use_awaitable, ec);
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(body_limit);
      if (connection.close_when_idle) {
        shut_down(stream);
        co_return;
      }
      connection.idle = true;
      co_await http::async_read_header(stream, buffer, parser, into_ec);
      connection.idle = false;
      if (ec) co_return;
      // Some clients ask before sending a large body and otherwise wait a second before they go
      // on.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        co_await http::async_write(stream, go_on, into_ec);
        if (ec) co_return;
      }
      co_await http::async_read(stream, buffer, parser, into_ec);
      if (ec) co_return;

      const auto& request = parser.get();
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
      // As every origin server with a clock does; a reply may name another time instead.
      if (response.find(http::field::date) == response.end()) {
        response.set(http::field::date,
                     parts::text::http_date::format(std::chrono::floor<std::chrono::seconds>(
                         std::chrono::system_clock::now())));
      }
      response.body() = reply.body;
      response.keep_alive(request.keep_alive() && !reply.close_after_reply);
      response.prepare_payload();
      co_await http::async_write(stream, response, into_ec);
      if (ec) co_return;
      if (!response.keep_alive()) {
        co_await close(stream);
        co_return;
      }
    }
  }

  static net::awaitable<void> close(AnyStream& stream) {
    beast::error_code ignored;
    TlsStream* const secure = stream.tls();
    if (!secure) {
      stream.tcp().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    stream.tcp().expires_after(server_support::kShutdownLimit);
    co_await secure->async_shutdown(net::redirect_error(net::use_awaitable, ignored));
  }

  HttpReply answer(const HttpExchange& exchange) {
    Responder scripted;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(exchange);
      if (requests_.size() > keep_) requests_.pop_front();
      const auto found = answers_.find({exchange.method, exchange.target});
      scripted = found != answers_.end() ? found->second : otherwise_;
    }
    if (!scripted) return {.status = 404, .body = "{}"};
    try {
      return scripted(exchange);  // without the lock: the answer may call requests()
    } catch (const std::exception& failure) {
      // A request the answer could not take ends no connection but its own exchange.
      return {.status = 500, .body = nlohmann::json{{"error", failure.what()}}.dump()};
    }
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Responder> answers_;
  Responder otherwise_;
  std::deque<HttpExchange> requests_;
  std::size_t keep_ = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> connections_{0};
  server_support::HandshakeCounter handshakes_;
  // On the server's thread only: the connections open, how many of them `close_idle_connections`
  // still waits for, and its promise while it waits.
  std::set<Connection*> open_;
  std::size_t closing_ = 0;
  std::promise<void>* all_closed_ = nullptr;
  std::optional<ssl::context> tls_;
  // After everything the coroutines use, so that it goes first and takes them along.
  server_support::LoopbackListener listener_;
};

ApiServer::ApiServer(std::optional<ServerIdentity> identity, std::uint16_t port)
    : server_(std::make_unique<Server>(identity, port)) {}

ApiServer::~ApiServer() = default;

std::string ApiServer::base_url() const {
  return (server_->secure() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

std::uint16_t ApiServer::port() const {
  return server_->port();
}

void ApiServer::on(std::string method, std::string target, Responder answer) {
  server_->on(std::move(method), std::move(target), std::move(answer));
}

void ApiServer::reply(std::string method, std::string target, HttpReply reply) {
  on(std::move(method), std::move(target),
     [reply = std::move(reply)](const HttpExchange&) { return reply; });
}

void ApiServer::otherwise(Responder answer) {
  server_->otherwise(std::move(answer));
}

std::vector<HttpExchange> ApiServer::requests() const {
  return server_->requests();
}

void ApiServer::keep_requests(std::size_t keep) {
  server_->keep_requests(keep);
}

std::size_t ApiServer::connections() const {
  return server_->connections();
}

server_support::HandshakeCount ApiServer::handshakes() const {
  return server_->handshakes();
}

void ApiServer::close_idle_connections() {
  server_->close_idle_connections();
}

}  // namespace vendari::cloud
