#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "parts/net.hpp"
#include "parts/network/transport.hpp"

// Outbound HTTP(S) for every REST call and download of the agent, on the I/O threads.
//
// Connections go through `transport` (the shared TLS context, the proxy settings). Redirects are
// followed as browsers do (at most 10; 301, 302 and 303 turn a POST into a GET, 307 and 308
// repeat it), but only to a target that parses as a URL, never from https to anything else, and
// neither the identity headers nor the body go to another origin.
namespace vendari::parts::network::http_client {

enum class Method { Get, Post };

struct Header {
  std::string name;
  std::string value;
  // Proves who the agent is: sent only to the origin of the request's URL, never to another
  // origin that a redirect points to.
  bool identity = false;
};

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as is; the caller sets its Content-Type
  // For the whole exchange, redirects included; none when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // Once connected, this long without a byte going out or coming in ends the exchange as a
  // failure, so that a peer that stops answering does not hold a download for ever.
  std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
  // Off: a redirect comes back as the reply it is (its status, no body).
  bool follow_redirects = true;
  // A longer reply body is a transport failure rather than a reason to run out of memory or
  // disk. A body whose length the server announces is given that much memory at once, so a
  // large download needs its own size, not up to twice that from growing step by step.
  std::size_t max_reply_bytes = std::size_t{16} << 20;
  // When set, the body of a successful (2xx) reply goes into this file instead of
  // `HttpResponse::body`. It is written under a temporary name beside it and renamed into place
  // only once complete, so the file exists only whole; a failed transfer leaves nothing behind.
  // Other replies keep their body in memory, for the caller's log.
  std::optional<std::filesystem::path> body_file;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// No reply: connection, TLS, proxy or time-limit failure, with the transport's own words. The
// text never holds header values, a body or a URL, so it may be logged.
struct HttpError {
  std::string text;
  // The reply's status when its head had arrived before the failure, as when the body is cut
  // short or does not fit.
  std::optional<long> status;
};

using HttpResult = tl::expected<HttpResponse, HttpError>;

// As cheap to make as to drop: clients made from copies of one `Transport` share its kept
// connections (one per origin, see transport/kept_connections.hpp). The exchange runs on the
// caller's executor.
class HttpClient {
 public:
  explicit HttpClient(network::transport::Transport transport) : transport_(std::move(transport)) {}

  net::awaitable<HttpResult> send(HttpRequest request);

 private:
  network::transport::Transport transport_;
};

}  // namespace vendari::parts::network::http_client
