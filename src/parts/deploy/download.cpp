#include "parts/deploy/download.hpp"

#include <string_view>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "parts/logging.hpp"
#include "parts/network/http_client.hpp"

namespace vendari::parts::deploy::download {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::deploy::download");
  return instance;
}

// Whether the download goes in plain HTTP, readable and changeable by anyone on the way. The
// client never follows a redirect from https to anything else.
bool is_plain_http(std::string_view url) {
  return boost::algorithm::istarts_with(url, "http://");
}

bool is_success(long status) {
  return status >= 200 && status < 300;
}

// "404 Not Found"; only the number for a status without a standard reason phrase.
std::string status_with_reason(long status) {
  namespace http = boost::beast::http;
  const auto known = status >= 0 && status <= 999
                         ? http::int_to_status(static_cast<unsigned>(status))
                         : http::status::unknown;
  if (known == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

// The URL for a log line, without what may be a credential: a bundle URL can carry a password
// before its host, or a signature in its query when it is a pre-signed download link. Done on
// the text, as a URL that a strict parser refuses (one without a scheme) is still logged.
std::string loggable_url(std::string_view url) {
  const auto end = url.find_first_of("?#");
  std::string shown(url.substr(0, end));
  const auto scheme_end = shown.find("://");
  const auto authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto userinfo_end = shown.substr(0, shown.find('/', authority)).rfind('@');
  if (userinfo_end != std::string::npos && userinfo_end >= authority) {
    shown.erase(authority, userinfo_end + 1 - authority);
  }
  if (end != std::string_view::npos && url[end] == '?') shown += "?...";
  return logging::printable(shown);
}

}  // namespace

net::awaitable<bool> download_bundle(network::transport::Transport transport, std::string url,
                                     std::string program_id, std::filesystem::path into,
                                     std::size_t max_bytes) {
  if (is_plain_http(url)) {
    logger()->warn(
        "The bundle for program {} is downloaded in plain HTTP, unencrypted and unauthenticated: "
        "{}",
        logging::printable(program_id), loggable_url(url));
  }
  network::http_client::HttpClient http(std::move(transport));
  network::http_client::HttpRequest request{
      .url = url, .max_reply_bytes = max_bytes, .body_file = std::move(into)};
  auto reply = co_await http.send(std::move(request));
  if (!reply) {
    const auto& error = reply.error();
    if (!error.status) {
      logger()->error("Failed to download ZIP from {}: {}", loggable_url(url), error.text);
    } else if (!is_success(*error.status)) {
      logger()->error("Failed to download ZIP: {} returned status {}", loggable_url(url),
                      status_with_reason(*error.status));
    } else {
      logger()->error("Failed to read bytes from HTTP response: {}", error.text);
    }
    co_return false;
  }
  if (!is_success(reply->status)) {
    logger()->error("Failed to download ZIP: {} returned status {}", loggable_url(url),
                    status_with_reason(reply->status));
    co_return false;
  }
  logger()->info("Bundle downloaded successfully for program {}", logging::printable(program_id));
  co_return true;
}

}  // namespace vendari::parts::deploy::download
