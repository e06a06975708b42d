#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/net.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/clock.hpp"
#include "web_server/admission.hpp"
#include "web_server/assets.hpp"
#include "web_server/message.hpp"

// The device's app screen: a local HTTP server (HTTP/1.1, and HTTP/2 with prior knowledge) that
// hands out the page's embedded files and answers the page's two questions: which apps the
// running containers offer, and whether the agent is online.
namespace vendari::web_server {

struct WebServerContext {
  net::ip::tcp::endpoint listen;
  parts::cc::cc_global::SharedConnectionMode connection_mode;
  parts::deploy::engine_client::EngineClientFactory engine;
  std::filesystem::path config_file;  // re-read for the device name on every apps request
  const assets::Bundle* files = nullptr;
  parts::runtime::BlockingExecutor blocking;
  message::Limits limits;
  // Times the idle limit and the "File not found" lines; the system's clock when absent.
  parts::runtime::Clock* clock = nullptr;
};

class WebServer {
 public:
  explicit WebServer(WebServerContext context);

  // Listens and serves until the listener fails, which is logged ("Web server error: ..."); a
  // port that cannot be bound ends it at once. Connections are served on strands of the
  // calling executor.
  net::awaitable<void> start();

  // The port listened on once `start` has bound it (useful when asked for port 0), else 0.
  // The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
  std::uint16_t port() const { return port_.load(); }

  // Never fails: every failure is an answer, and logged.
  net::awaitable<message::Response> handle_request(message::Request request);

  // The apps answer, or the line that says why it cannot be made.
  net::awaitable<tl::expected<std::string, std::string>> get_visible_apps_json();

 private:
  struct NotFoundLines;
  void log_not_found(std::string_view path);

  WebServerContext context_;
  parts::runtime::Clock& clock_;
  std::atomic<std::uint16_t> port_{0};
  std::shared_ptr<admission::Admission> admission_;
  std::shared_ptr<message::ServerLoad> load_;
  std::shared_ptr<NotFoundLines> not_found_lines_;
};

}  // namespace vendari::web_server
