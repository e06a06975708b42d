#include "web_server/connection.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "parts/logging.hpp"
#include "parts/runtime.hpp"
#include "web_server/http2.hpp"

namespace vendari::web_server::connection {
namespace {

namespace http = boost::beast::http;
using namespace net::experimental::awaitable_operators;
using message::Limits;
using message::Request;
using message::Response;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = parts::logging::module_logger("vendari::web_server");
  return instance;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(net::ip::tcp::socket socket, message::Handler handler, Limits limits,
             parts::runtime::Clock& clock, std::shared_ptr<admission::Place> place,
             std::shared_ptr<message::ServerLoad> load)
      : socket_(std::move(socket)),
        closed_(socket_.get_executor(), net::steady_timer::time_point::max()),
        handler_(std::move(handler)),
        limits_(limits),
        clock_(clock),
        place_(std::move(place)),
        load_(std::move(load)),
        buffer_(limits_.max_header_bytes + limits_.max_body_bytes) {}

  net::awaitable<void> run() {
    touch();
    if (place_) {
      place_->on_shed([weak = weak_from_this(), strand = socket_.get_executor()] {
        net::post(strand, [weak] {
          if (const auto self = weak.lock()) self->close();
        });
      });
    }
    auto watcher = watch_idle(shared_from_this());
    net::co_spawn(socket_.get_executor(), std::move(watcher), net::detached);
    const bool http2 = co_await opens_with_http2_preface();
    if (http2) {
      co_await serve_http2();
    } else if (socket_.is_open()) {
      co_await serve_http1();
    }
    close();
  }

 private:
  // A request arrived, or an answer is ready or moves on: the idle limit counts from here. Never
  // after bytes have gone out, so that what a client sees next was timed before it.
  void touch() {
    last_activity_ = clock_.steady_now();
    deadline_ = last_activity_ + limits_.idle_limit;
  }

  // Tells the server whether this connection may be closed to make room for another.
  void note_busy() {
    if (place_) place_->set_busy(requests_running_ > 0 || writing_, last_activity_);
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    closed_.cancel();
  }

  // Closes the connection once it has gone the idle limit without a request. A request still
  // being handled (an engine that answers slowly) keeps it open, unless the client has stopped
  // taking what is written to it.
  static net::awaitable<void> watch_idle(std::shared_ptr<Connection> self) {
    while (self->socket_.is_open()) {
      co_await (self->clock_.sleep_until(self->deadline_) ||
                self->closed_.async_wait(net::as_tuple(net::use_awaitable)));
      if (!self->socket_.is_open() || self->clock_.steady_now() < self->deadline_) continue;
      if (self->requests_running_ > 0 && !self->writing_) {
        self->touch();
        continue;
      }
      self->close();
    }
  }

  // Reads until the first bytes either are the HTTP/2 preface or cannot become it; the idle
  // limit counts from the opening, however the bytes trickle in.
  net::awaitable<bool> opens_with_http2_preface() {
    for (;;) {
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (seen.size() >= http2::kPreface.size()) co_return seen.starts_with(http2::kPreface);
      if (!http2::kPreface.starts_with(seen)) co_return false;
      auto [error, count] = co_await socket_.async_read_some(
          buffer_.prepare(http2::kPreface.size() - seen.size()), net::as_tuple(net::use_awaitable));
      if (error) {
        close();
        co_return false;
      }
      buffer_.commit(count);
    }
  }

  // Counted on the server from before the call: see start_handlers. The caller says when the
  // connection is idle again, once the answer has gone out.
  net::awaitable<Response> answer(Request request) {
    ++requests_running_;
    note_busy();
    std::optional<Response> response;
    try {
      response = co_await handler_(std::move(request));
    } catch (const std::exception& error) {
      logger()->error("request failed: {}", error.what());
      response = Response{.status = 500, .body = std::string("Internal Server Error")};
    }
    --requests_running_;
    --load_->requests_in_progress;
    touch();
    co_return std::move(*response);
  }

  net::awaitable<void> serve_http1() {
    for (;;) {
      auto parser = request_parser(limits_);
      auto [read_error, read_count] =
          co_await http::async_read(socket_, buffer_, *parser, net::as_tuple(net::use_awaitable));
      if (read_error) co_return;
      auto& request = parser->get();
      const bool keep_alive = request.keep_alive();
      const unsigned version = request.version();
      const bool head_only = request.method() == http::verb::head;
      Request taken{.target = std::string(request.target()), .head_only = head_only};
      parser.reset();  // the request's body goes before the answer is awaited

      ++load_->requests_in_progress;
      const auto response = co_await answer(std::move(taken));
      const auto body = response.bytes();
      http::response<http::span_body<const char>> reply{static_cast<http::status>(response.status),
                                                        version};
      if (response.content_type) reply.set(http::field::content_type, *response.content_type);
      reply.body() = {body.data(), body.size()};
      reply.keep_alive(keep_alive);
      reply.prepare_payload();
      writing_ = true;
      http::response_serializer<http::span_body<const char>> serializer(reply);
      boost::system::error_code write_error;
      if (head_only) {
        std::tie(write_error, std::ignore) = co_await http::async_write_header(
            socket_, serializer, net::as_tuple(net::use_awaitable));
      } else {
        std::tie(write_error, std::ignore) =
            co_await http::async_write(socket_, serializer, net::as_tuple(net::use_awaitable));
      }
      writing_ = false;
      note_busy();
      if (write_error || !keep_alive) co_return;
    }
  }

  net::awaitable<void> serve_http2() {
    session_.emplace(limits_);
    const std::string_view opening(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    bool ok = session_->receive(opening);
    buffer_.consume(buffer_.size());
    std::array<char, 8192> chunk;
    while (ok && socket_.is_open()) {
      start_handlers();
      co_await flush();
      if (!session_->is_alive()) break;
      auto [error, count] =
          co_await socket_.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
      if (error) break;
      ok = session_->receive({chunk.data(), count});
    }
    // What the session still has to say (a GOAWAY, say) goes out before the close.
    co_await flush();
  }

  void start_handlers() {
    auto requests = session_->take_requests();
    if (!requests.empty()) touch();
    for (auto& taken : requests) {
      if (load_->requests_in_progress.fetch_add(1) >= limits_.max_requests_in_progress) {
        --load_->requests_in_progress;
        session_->refuse(taken.stream_id);
        continue;
      }
      net::co_spawn(socket_.get_executor(),
                    answer_stream(shared_from_this(), taken.stream_id, std::move(taken.request)),
                    parts::runtime::log_if_thrown("web request"));
    }
  }

  static net::awaitable<void> answer_stream(std::shared_ptr<Connection> self,
                                            std::int32_t stream_id, Request request) {
    auto response = co_await self->answer(std::move(request));
    self->session_->respond(stream_id, std::move(response));
    co_await self->flush();
    self->note_busy();
  }

  // Writes whatever the session has ready; one writer at a time, and the writer goes on until
  // the session has nothing more, so what another task adds meanwhile goes out too. Only
  // pieces that carry answer bytes start the idle limit anew: a PING's acknowledgement does
  // not.
  net::awaitable<void> flush() {
    if (writing_ || !socket_.is_open()) co_return;
    writing_ = true;
    for (;;) {
      const auto answer_bytes_before = session_->answer_bytes_out();
      const auto output = session_->take_output();
      if (output.empty()) break;
      if (session_->answer_bytes_out() != answer_bytes_before) touch();
      auto [error, written] = co_await net::async_write(socket_, net::buffer(output),
                                                        net::as_tuple(net::use_awaitable));
      if (error) {
        close();
        break;
      }
    }
    writing_ = false;
    note_busy();
  }

  net::ip::tcp::socket socket_;
  net::steady_timer closed_;  // never expires; cancelled by close(), which ends watch_idle
  message::Handler handler_;
  const Limits limits_;
  parts::runtime::Clock& clock_;
  std::shared_ptr<admission::Place> place_;
  std::shared_ptr<message::ServerLoad> load_;
  boost::beast::flat_buffer buffer_;
  std::optional<http2::Session> session_;
  parts::runtime::Clock::SteadyTime last_activity_;
  parts::runtime::Clock::SteadyTime deadline_;
  std::size_t requests_running_ = 0;
  bool writing_ = false;
};

}  // namespace

std::unique_ptr<RequestParser> request_parser(const Limits& limits) {
  auto parser = std::make_unique<RequestParser>();
  parser->header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser->body_limit(limits.max_body_bytes);
  return parser;
}

net::awaitable<void> serve(net::ip::tcp::socket socket, message::Handler handler, Limits limits,
                           parts::runtime::Clock& clock, std::shared_ptr<admission::Place> place,
                           std::shared_ptr<message::ServerLoad> load) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(handler), limits,
                                                 clock, std::move(place), std::move(load));
  co_await connection->run();
}

}  // namespace vendari::web_server::connection
