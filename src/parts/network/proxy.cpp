#include "parts/network/proxy.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "parts/text/encoding.hpp"

namespace vendari::parts::network::proxy {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A host as compared: lower case, without IPv6 brackets or the root's trailing dot.
std::string comparable_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return lower(host);
}

std::optional<tl::expected<ProxyServer, std::string>> variable(
    const std::function<const char*(const char*)>& lookup,
    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = lookup(name);
    if (value == nullptr || *value == '\0') continue;
    auto server = parse_proxy_url(value);
    if (!server) return tl::unexpected(fmt::format("{}: {}", name, server.error()));
    return server;
  }
  return std::nullopt;
}

}  // namespace

std::string ProxyServer::display() const {
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                             : fmt::format("[{}]:{}", host, port);
}

tl::expected<ProxyServer, std::string> parse_proxy_url(std::string_view url) {
  url = trim(url);
  // "host:port" alone is common in these variables; without a scheme the host would read as one.
  const std::string text =
      url.find("://") == std::string_view::npos ? fmt::format("http://{}", url) : std::string(url);
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return tl::unexpected(std::string("the proxy URL cannot be parsed"));
  if (lower(parsed->scheme()) != "http") {
    return tl::unexpected(std::string("only http:// proxies are supported"));
  }
  if (parsed->host_type() == boost::urls::host_type::none || parsed->encoded_host().empty()) {
    return tl::unexpected(std::string("the proxy URL names no host"));
  }
  ProxyServer server{.host = std::string(parsed->host_address()),
                     .port = parsed->has_port() ? std::string(parsed->port()) : "1080"};
  if (parsed->has_port() && (parsed->port_number() == 0 || parsed->port().size() > 5)) {
    return tl::unexpected(std::string("the proxy URL has an invalid port"));
  }
  if (parsed->has_userinfo()) {
    const std::string credentials = fmt::format("{}:{}", parsed->user(), parsed->password());
    server.authorization = "Basic " + text::encoding::encode_base64(credentials);
  }
  return server;
}

std::vector<Bypass> parse_no_proxy(std::string_view list) {
  std::vector<Bypass> rules;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      rules.push_back(Bypass{});
      continue;
    }
    Bypass rule;
    // A port follows the last colon, unless the colons belong to a bare IPv6 address.
    const auto colon = entry.rfind(':');
    const bool bracketed = entry.front() == '[';
    const bool bare_ipv6 = !bracketed && entry.find(':') != colon;
    if (colon != std::string_view::npos && !bare_ipv6 &&
        (!bracketed || (colon > 0 && entry[colon - 1] == ']'))) {
      rule.port = std::string(entry.substr(colon + 1));
      entry = entry.substr(0, colon);
    }
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.starts_with("*.")) entry.remove_prefix(2);
    rule.host = comparable_host(entry);
    if (rule.host.empty()) continue;
    rules.push_back(std::move(rule));
  }
  return rules;
}

ProxySettings from_variables(const std::function<const char*(const char*)>& lookup) {
  ProxySettings settings;
  settings.https = variable(lookup, {"https_proxy", "HTTPS_PROXY"});
  settings.http = variable(lookup, {"http_proxy"});
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = lookup(name);
    if (value == nullptr || *value == '\0') continue;
    settings.bypass = parse_no_proxy(value);
    break;
  }
  return settings;
}

bool bypasses(const std::vector<Bypass>& rules, std::string_view host, std::string_view port) {
  const std::string wanted = comparable_host(host);
  boost::system::error_code not_an_address;
  (void)boost::asio::ip::make_address(wanted, not_an_address);
  // Addresses match whole; only names cover what lies below them.
  const bool by_name = static_cast<bool>(not_an_address);
  return std::ranges::any_of(rules, [&](const Bypass& rule) {
    if (rule.port && *rule.port != port) return false;
    if (rule.host.empty()) return true;
    return wanted == rule.host ||
           (by_name && wanted.size() > rule.host.size() && wanted.ends_with(rule.host) &&
            wanted[wanted.size() - rule.host.size() - 1] == '.');
  });
}

std::optional<tl::expected<ProxyServer, std::string>> proxy_for(const ProxySettings& settings,
                                                                std::string_view scheme,
                                                                std::string_view host,
                                                                std::string_view port) {
  const std::string kind = lower(scheme);
  const auto& chosen = (kind == "https" || kind == "wss") ? settings.https : settings.http;
  if (!chosen || bypasses(settings.bypass, host, port)) return std::nullopt;
  return chosen;
}

}  // namespace vendari::parts::network::proxy
