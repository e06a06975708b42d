/*
 * Answers the local cloud's control calls: a request's target is split into decoded segments and
 * query parameters, put through the guards, then tried against the routes one after another. A
 * route turns the request into a call on the LocalCloud given at construction, and the result into
 * a JSON reply. The token is the value that the guard and the page share: the page carries it and
 * the guard asks for it. The LocalCloud is held by reference, so it must outlive the
 * ControlServer.
 */
#include "cloud/control.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

#include "cloud/control_page.hpp"
#include "cloud/server_support.hpp"

namespace vendari::cloud {
namespace {

using json = nlohmann::json;

// The cloud's own types turn into JSON at the call, through their to_json overloads, so a route
// can pass cloud_.agents() as it is.
HttpReply answer(const json& body, unsigned status = 200) {
  return {.status = status, .body = body.dump()};
}

HttpReply error(unsigned status, std::string_view text) {
  return answer({{"error", text}}, status);
}

// The `false` makes the parser return a discarded value on malformed text instead of throwing.
// Arrays and plain numbers pass too, so a caller that needs an object checks for it.
std::optional<json> parse(const std::string& text) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The path's segments after the leading "/", and the query's parameters, decoded.
struct Target {
  std::vector<std::string> segments;
  std::map<std::string, std::string> query;
};

// The path is split before it is decoded: "/api/bundles/a%2Fb" gives three segments, the last
// being "a/b". A parameter given twice keeps its last value.
std::optional<Target> parse_target(const std::string& text) {
  const auto url = boost::urls::parse_origin_form(text);
  if (!url) return std::nullopt;
  Target target;
  for (const auto& segment : url->segments()) target.segments.push_back(segment);
  for (const auto& param : url->params()) target.query[param.key] = param.value;
  return target;
}

// A missing key, a value that is not a string and an `object` that is no JSON object all give the
// empty string.
std::string text_at(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The whole text must be an unsigned number: "", "-1", "12x" and a value too large for size_t all
// give nothing.
std::optional<std::size_t> number(const std::string& text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The media type of a Content-Type field, without its parameters and blanks, lower-cased.
std::string media_type(const std::map<std::string, std::string>& headers) {
  const auto found = headers.find("content-type");
  if (found == headers.end()) return {};
  // Without a ';' the search gives npos and substr takes the whole field. "Application/JSON;
  // charset=utf-8" ends up as "application/json".
  std::string type = found->second.substr(0, found->second.find(';'));
  std::erase_if(type, [](unsigned char c) { return std::isspace(c) != 0; });
  std::ranges::transform(type, type.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

// The sizes are compared first because CRYPTO_memcmp reads token.size() bytes from both sides. Its
// running time does not depend on where the bytes differ, so it does not show how much of a token
// matched.
bool same_token(std::string_view given, std::string_view token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

ControlServer::ControlServer(LocalCloud& cloud, std::uint16_t port)
    : cloud_(cloud), token_(server_support::random_hex(32)), server_(std::nullopt, port) {
  // Control requests carry the token and whole bundles, so none is kept for inspection.
  server_.keep_requests(0);
  server_.otherwise([this](const HttpExchange& exchange) { return route(exchange); });
}

std::string ControlServer::url() const {
  return server_.base_url();
}

std::uint16_t ControlServer::port() const {
  return server_.port();
}

// The Host check covers the page as well, because the page contains the token. The checks after it
// are for /api alone. The port is asked of the server, since the one passed at construction may
// have been 0.
std::optional<HttpReply> ControlServer::guard(const HttpExchange& exchange, bool api) const {
  const std::string port = std::to_string(server_.port());
  const auto host = exchange.headers.find("host");
  if (host == exchange.headers.end() ||
      (host->second != "127.0.0.1:" + port && host->second != "localhost:" + port)) {
    return error(421, "the Host header must name this interface, 127.0.0.1:" + port);
  }
  if (!api) return std::nullopt;
  const auto authorization = exchange.headers.find("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization == exchange.headers.end() || !authorization->second.starts_with(kBearer) ||
      !same_token(std::string_view(authorization->second).substr(kBearer.size()), token_)) {
    return error(401, "the control token is missing or wrong");
  }
  // An empty body is no exception: a POST or PUT without a Content-Type is refused with 415.
  if (exchange.method == "POST" && media_type(exchange.headers) != "application/json")
    return error(415, "the body must be application/json");
  if (exchange.method == "PUT" && media_type(exchange.headers) != "application/zip")
    return error(415, "a bundle must be application/zip");
  return std::nullopt;
}

HttpReply ControlServer::route(const HttpExchange& exchange) {
  const auto target = parse_target(exchange.target);
  if (!target) return error(400, "the target is not a path");
  const auto& path = target->segments;
  // The guard runs before the routes, so an unknown path under /api gives 401 without the token
  // and 404 with it.
  if (auto refused = guard(exchange, !path.empty() && path[0] == "api")) return std::move(*refused);
  const auto& method = exchange.method;
  // "*" stands for any one segment, even an empty one. The number of segments must agree, so
  // /api/builds and /api/builds/ID cannot take each other's requests, whatever their order below.
  const auto is = [&](std::string_view want_method, std::initializer_list<std::string_view> want) {
    if (method != want_method || path.size() != want.size()) return false;
    std::size_t i = 0;
    for (const auto& part : want) {
      if (part != "*" && path[i] != part) return false;
      ++i;
    }
    return true;
  };

  if (is("GET", {}) || is("GET", {""})) {
    // The page's script sends the token with its calls; pages of other sites cannot read it.
    std::string page(control_page());
    const std::string_view slot = "@CONTROL_TOKEN@";
    if (const auto at = page.find(slot); at != std::string::npos)
      page.replace(at, slot.size(), token_);
    return {.body = std::move(page),
            .headers = {{"Content-Type", "text/html; charset=utf-8"},
                        {"Cache-Control", "no-store"},
                        {"Content-Security-Policy", "frame-ancestors 'none'"}}};
  }
  if (is("GET", {"api", "agents"})) return answer(cloud_.agents());
  if (is("POST", {"api", "requests"})) {
    auto request = parse(exchange.body);
    if (!request) return error(400, "the body is not JSON");
    const auto agent = target->query.find("agent");
    // A missing `agent` goes as the empty string, which lets the cloud take its sole agent. With
    // no agent or several, send fails and its text is returned with 409.
    auto sent = cloud_.send(std::move(*request),
                            agent == target->query.end() ? std::string() : agent->second);
    if (!sent) return error(409, sent.error());
    return answer({{"messageId", *sent}});
  }
  if (is("GET", {"api", "requests"})) return answer(cloud_.requests());
  if (is("GET", {"api", "builds"})) return answer(cloud_.builds());
  if (is("GET", {"api", "handshakes"})) {
    const auto count = cloud_.tls_handshakes();
    return answer({{"full", count.full}, {"resumed", count.resumed}});
  }
  if (is("GET", {"api", "builds", "*"})) {
    const auto build = cloud_.build(path[2]);
    if (!build) return error(404, "no such build");
    return answer(*build);
  }
  if (is("GET", {"api", "programs", "*", "logs"})) {
    const auto from_text = target->query.find("from");
    const auto from = from_text == target->query.end() ? std::optional<std::size_t>(0)
                                                       : number(from_text->second);
    if (!from) return error(400, "from is not a number");
    const auto lines = cloud_.program_logs(path[2], *from);
    // `next` is the `from` of the caller's following request: from=5 with 8 lines recorded gives 3
    // lines and next=8. A `from` past the end gives no lines and comes back unchanged.
    return answer({{"lines", lines}, {"next", *from + lines.size()}});
  }
  if (is("PUT", {"api", "bundles", "*"})) {
    // A "/" can only get into a segment as a decoded "%2F".
    if (path[2].empty() || path[2].find('/') != std::string::npos)
      return error(400, "a bundle's name is one path segment");
    return answer({{"url", cloud_.add_bundle(path[2], exchange.body)}});
  }
  if (is("POST", {"api", "failures"})) {
    const auto change = parse(exchange.body);
    if (!change || !change->is_object()) return error(400, "the body is not a JSON object");
    const std::string authentication = text_at(*change, "authentication");
    const std::string queue = text_at(*change, "queue");
    const std::string channel = text_at(*change, "channel");
    const std::string pings = text_at(*change, "pings");
    // One call makes one change, the first that matches in this order: a body with both
    // "authentication": "accept" and "queue": "drop" leaves the queue alone.
    if (authentication == "accept" || authentication == "refuse" || authentication == "silent") {
      cloud_.set_authentication(authentication == "accept"   ? AuthenticationMode::Accept
                                : authentication == "refuse" ? AuthenticationMode::Refuse
                                                             : AuthenticationMode::Silent);
    } else if (queue == "drop") {
      cloud_.drop_queue_connections();
    } else if (queue == "silent") {
      cloud_.silence_queue();
    } else if (!channel.empty() && (pings == "ignore" || pings == "answer")) {
      cloud_.silence_channel(channel, pings == "ignore");
    } else {
      return error(400, "no failure this cloud knows");
    }
    return answer(json::object());
  }
  return error(404, "no such resource");
}

}  // namespace vendari::cloud
