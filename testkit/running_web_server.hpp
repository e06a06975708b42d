#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "parts/net.hpp"
#include "testkit/run_until.hpp"
#include "web_server.hpp"

namespace vendari::testkit {

// A WebServer started on 127.0.0.1 (port 0 unless the context names one) on a thread of its
// own, so that blocking test clients can talk to it. Stopping abandons its coroutines.
class RunningWebServer {
 public:
  explicit RunningWebServer(web_server::WebServerContext context) {
    if (context.listen.address().is_unspecified()) {
      context.listen = {net::ip::address_v4::loopback(), context.listen.port()};
    }
    context.blocking = pool_.get_executor();
    server_ = std::make_unique<web_server::WebServer>(std::move(context));
    net::co_spawn(io_, server_->start(), [this](std::exception_ptr) { ended_ = true; });
    thread_ = std::thread([this] { io_.run(); });
    testkit::wait_until([this] { return server_->port() != 0 || ended_; });
  }
  RunningWebServer(const RunningWebServer&) = delete;
  RunningWebServer& operator=(const RunningWebServer&) = delete;
  ~RunningWebServer() {
    work_.reset();
    io_.stop();
    thread_.join();
    pool_.join();  // a file read still under way posts its result to the stopped io_context
  }

  std::uint16_t port() const { return server_->port(); }
  // Whether `start` has returned (it does only when it cannot go on).
  bool ended() const { return ended_; }
  web_server::WebServer& server() { return *server_; }

 private:
  // The server outlives the io_context, whose destruction frees the coroutines that use it.
  net::thread_pool pool_{1};
  std::unique_ptr<web_server::WebServer> server_;
  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace vendari::testkit
