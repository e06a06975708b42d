#include "web_server.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "parts/config.hpp"
#include "parts/deploy/engine_api.hpp"
#include "parts/logging.hpp"
#include "parts/text/encoding.hpp"
#include "web_server/connection.hpp"

namespace vendari::web_server {
namespace {

using message::Request;
using message::Response;
using nlohmann::json;
using parts::cc::cc_global::ConnectionMode;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = parts::logging::module_logger("vendari::web_server");
  return instance;
}

constexpr std::string_view kUrlLabel = "zrv.app.appUrl";
constexpr std::string_view kVisibleLabel = "zrv.app.isVisible";
constexpr std::string_view kNameLabel = "zrv.app.appName";
constexpr std::string_view kIconLabel = "zrv.app.appIcon";

Response text(unsigned status, std::string body) {
  return {.status = status, .content_type = std::nullopt, .body = std::move(body)};
}

std::string label_or(const std::map<std::string, std::string>& labels, std::string_view key,
                     std::string_view fallback) {
  const auto found = labels.find(std::string(key));
  return found == labels.end() ? std::string(fallback) : found->second;
}

// Names and labels as they appear in a log line; bytes that are not UTF-8 are replaced, and
// the controls that JSON leaves as they are (U+0080 to U+009F, DEL) are escaped.
template <class T>
std::string debug_text(const T& value) {
  return parts::logging::printable(
      json(value).dump(-1, ' ', false, json::error_handler_t::replace));
}

// The page opens an app's URL in a frame: a "javascript:" or "data:" URL would run its script
// there. Only absolute http and https URLs (scheme in any case) are offered.
bool is_web_address(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  return scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
}

// How much of a request path a "File not found" line shows: enough to tell what was asked,
// while a client that sends long paths cannot make long lines.
constexpr std::size_t kShownPathBytes = 256;

std::string shown_path(std::string_view path) {
  if (path.size() <= kShownPathBytes) return parts::logging::printable(path);
  // The cut goes before a character that would be split (a UTF-8 sequence has at most three
  // bytes after its first).
  auto cut = kShownPathBytes;
  for (int step = 0; step < 3 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80; ++step) {
    --cut;
  }
  return fmt::format("{}... ({} bytes)", parts::logging::printable(path.substr(0, cut)),
                     path.size());
}

parts::runtime::Clock& system_clock() {
  static parts::runtime::SystemClock clock;
  return clock;
}

// Running out of descriptors or a connection that died in the queue is no reason to stop
// listening; the listener tries again shortly.
bool is_passing_accept_error(const boost::system::error_code& error) {
  return error == net::error::connection_aborted || error == net::error::no_descriptors ||
         error == net::error::no_buffer_space || error == net::error::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

// How many "File not found" lines the current period has had.
struct WebServer::NotFoundLines {
  std::mutex mutex;
  std::optional<parts::runtime::Clock::SteadyTime> period_start;
  std::size_t logged = 0;
  std::size_t left_out = 0;
};

WebServer::WebServer(WebServerContext context)
    : context_(std::move(context)),
      clock_(context_.clock != nullptr ? *context_.clock : system_clock()),
      admission_(std::make_shared<admission::Admission>(context_.limits, clock_)),
      load_(std::make_shared<message::ServerLoad>()),
      not_found_lines_(std::make_shared<NotFoundLines>()) {}

net::awaitable<void> WebServer::start() {
  const auto executor = co_await net::this_coro::executor;
  net::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(context_.listen.protocol(), error);
  if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(context_.listen, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) {
    logger()->error("Web server error: cannot listen on {}:{}: {}",
                    context_.listen.address().to_string(), context_.listen.port(), error.message());
    co_return;
  }
  port_ = acceptor.local_endpoint().port();

  message::Handler handler = [this](Request request) { return handle_request(std::move(request)); };
  net::steady_timer pause(executor);
  for (;;) {
    auto [accept_error, socket] = co_await acceptor.async_accept(
        net::any_io_executor(net::make_strand(executor)), net::as_tuple(net::use_awaitable));
    if (accept_error) {
      if (!is_passing_accept_error(accept_error)) {
        logger()->error("Web server error: {}", accept_error.message());
        co_return;
      }
      logger()->warn("cannot accept a connection: {}", accept_error.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    boost::system::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    if (peer_error) continue;  // gone already
    auto place = admission_->admit(peer.address());
    if (!place) {
      logger()->debug("connection from {} refused: its connections are all busy",
                      peer.address().to_string());
      continue;  // the socket closes as it goes
    }
    auto strand = socket.get_executor();
    net::co_spawn(strand,
                  connection::serve(std::move(socket), handler, context_.limits, clock_,
                                    std::move(place), load_),
                  parts::runtime::log_if_thrown("web connection"));
  }
}

net::awaitable<Response> WebServer::handle_request(Request request) {
  const auto path = message::path_of(request.target);
  if (path == "/") {
    const auto index = context_.files->find("index.html");
    if (!index) {
      logger()->error("Error reading index.html");
      co_return text(500, "Internal Server Error");
    }
    co_return text(200, parts::text::encoding::to_utf8_lossy(*index));
  }
  if (path == "/apps") {
    auto apps = co_await get_visible_apps_json();
    if (!apps) {
      logger()->error("{}", apps.error());
      co_return text(500, "Failed to fetch app info");
    }
    co_return Response{.status = 200, .content_type = "application/json", .body = std::move(*apps)};
  }
  if (path == "/state") {
    auto mode = co_await context_.connection_mode->lock();
    const bool online = *mode == ConnectionMode::Online;
    mode.unlock();
    co_return text(200, online ? R"({"state":"online"})" : R"({"state":"offline"})");
  }
  const auto relative = path.starts_with('/') ? path.substr(1) : path;
  if (const auto file = context_.files->find(relative)) {
    co_return Response{
        .status = 200, .content_type = assets::content_type_for(path), .body = *file};
  }
  log_not_found(path);
  co_return text(404, "Not Found");
}

// Any client can ask for missing paths as fast as it likes: the lines are rationed, and the
// ones left out are counted.
void WebServer::log_not_found(std::string_view path) {
  const auto& limits = context_.limits;
  const auto now = clock_.steady_now();
  std::size_t left_out_before = 0;
  bool shown = false;
  {
    std::lock_guard lock(not_found_lines_->mutex);
    auto& lines = *not_found_lines_;
    if (!lines.period_start || now - *lines.period_start >= limits.not_found_lines_period) {
      left_out_before = std::exchange(lines.left_out, 0);
      lines.period_start = now;
      lines.logged = 0;
    }
    shown = lines.logged < limits.max_not_found_lines;
    if (shown) {
      ++lines.logged;
    } else {
      ++lines.left_out;
    }
  }
  if (left_out_before > 0) {
    logger()->warn("Left out {} \"File not found\" lines: at most {} are logged every {:g} s",
                   left_out_before, limits.max_not_found_lines,
                   std::chrono::duration<double>(limits.not_found_lines_period).count());
  }
  if (shown) logger()->error("File not found: {}", shown_path(path));
}

net::awaitable<tl::expected<std::string, std::string>> WebServer::get_visible_apps_json() {
  using Result = tl::expected<std::string, std::string>;
  const auto engine = context_.engine();
  auto containers = co_await parts::deploy::engine_api::list_containers(*engine, false);
  if (!containers) {
    co_return Result(tl::unexpect,
                     fmt::format("Failed to list containers: {}",
                                 parts::deploy::engine_client::to_string(containers.error())));
  }
  json list = json::array();
  for (const auto& container : *containers) {
    const auto& labels = container.labels;
    if (labels.empty()) {
      logger()->error("Container skipped (no labels): {}", debug_text(container.names));
      continue;
    }
    if (!labels.contains(std::string(kUrlLabel)) || !labels.contains(std::string(kVisibleLabel))) {
      logger()->error("Container skipped due to missing required labels: {}", debug_text(labels));
      continue;
    }
    // Left out rather than listed without its URL: a tile that opens nothing helps nobody,
    // and the line says which container to mend.
    if (!is_web_address(labels.at(std::string(kUrlLabel)))) {
      logger()->error("Container skipped: its app URL is not http or https: {}",
                      debug_text(labels));
      continue;
    }
    list.push_back({{"appUrl", labels.at(std::string(kUrlLabel))},
                    {"isVisible", labels.at(std::string(kVisibleLabel)) == "true"},
                    {"name", label_or(labels, kNameLabel, "Unnamed")},
                    {"appIcon", label_or(labels, kIconLabel, "none")}});
  }
  auto read_device_name = [file = context_.config_file] {
    return parts::config::AgentConfig(file).get_device_name();
  };
  const auto device_name =
      co_await parts::runtime::run_blocking(context_.blocking, std::move(read_device_name));
  json apps = json::object();
  apps["deviceName"] = device_name.value_or("Zorvane");
  apps["list"] = std::move(list);
  json answer = json::object();
  answer["apps"] = std::move(apps);
  try {
    co_return answer.dump();
  } catch (const json::exception& failure) {
    co_return Result(tl::unexpect, fmt::format("Failed to serialize app info: {}", failure.what()));
  }
}

}  // namespace vendari::web_server
