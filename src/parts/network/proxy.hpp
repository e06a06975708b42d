#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// Which outbound connections go through an HTTP proxy, and which proxy. The agent reaches every
// proxied peer through a CONNECT tunnel, whatever the scheme, so the proxy never sees a request
// of ours in the clear, only the host and port it is asked to reach.
namespace vendari::parts::network::proxy {

// A proxy as its URL names it: "http://user:secret@host:port" or "host:port".
struct ProxyServer {
  std::string host;  // an IPv6 address without its brackets
  std::string port;  // 1080 when the URL gives none, as most proxy clients assume
  // "Basic ..." when the URL holds credentials. A secret: it goes to the proxy and nowhere else.
  std::optional<std::string> authorization;
  // "host:port", for log lines and errors; never holds the credentials.
  std::string display() const;
};

// One entry of no_proxy.
struct Bypass {
  std::string host;                 // lower case, no leading dot, no brackets; empty: any host
  std::optional<std::string> port;  // only this port, when given
};

// The proxy variables as read once at start-up. A variable that is set but unusable is kept as
// its error, so that connections that would have used it fail rather than go around the proxy.
struct ProxySettings {
  std::optional<tl::expected<ProxyServer, std::string>> https;  // https_proxy, else HTTPS_PROXY
  std::optional<tl::expected<ProxyServer, std::string>> http;   // http_proxy only
  std::vector<Bypass> bypass;                                   // no_proxy, else NO_PROXY
};

// A proxy URL; the error never repeats the URL, which may hold a password.
tl::expected<ProxyServer, std::string> parse_proxy_url(std::string_view url);

// no_proxy: entries separated by commas (white space around them is ignored): "*" for every
// host, a host name that also covers its subdomains ("example.com", ".example.com"), an IP
// address, each optionally with ":port" ("[::1]:8080" for IPv6).
std::vector<Bypass> parse_no_proxy(std::string_view list);

// Reads the variables through `lookup` (std::getenv in the agent); an empty value is unset.
// The upper-case HTTP_PROXY is ignored on purpose: CGI scripts get it from a request header.
ProxySettings from_variables(const std::function<const char*(const char*)>& lookup);

// Whether `host` (as in a URL, brackets allowed) at `port` is exempt from proxying.
bool bypasses(const std::vector<Bypass>& rules, std::string_view host, std::string_view port);

// The proxy for a connection to `host`:`port` whose URL scheme is `scheme` (https and wss use
// the https proxy, http and ws the http proxy): nothing for a direct connection, or the
// unusable setting's error.
std::optional<tl::expected<ProxyServer, std::string>> proxy_for(const ProxySettings& settings,
                                                                std::string_view scheme,
                                                                std::string_view host,
                                                                std::string_view port);

}  // namespace vendari::parts::network::proxy
