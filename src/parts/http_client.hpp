#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "parts/net.hpp"
#include "parts/runtime.hpp"

// Outbound HTTP(S) for every REST call and download of the agent, through libcurl.
//
// Peers are verified against the certificates of `tls::ca_locations()`; the proxy variables
// (https_proxy, http_proxy, no_proxy, ...) are honoured; redirects are followed as browsers do
// (at most 10; 301, 302 and 303 turn a POST into a GET, 307 and 308 repeat it), but never from
// https to http, and identity headers are not carried to another origin.
namespace vendari::parts::http_client {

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
  // A longer reply body is a transport failure rather than a reason to run out of memory. A body
  // whose length the server announces is given that much memory at once, so a large download
  // needs its own size, not up to twice that from growing step by step.
  std::size_t max_reply_bytes = std::size_t{16} << 20;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// No reply: connection, TLS, proxy or time-limit failure, with the transport's own words. The
// text never holds header values or a body, so it may be logged.
struct HttpError {
  std::string text;
  // The reply's status when its head had arrived before the failure, as when the body is cut
  // short or does not fit.
  std::optional<long> status;
};

using HttpResult = tl::expected<HttpResponse, HttpError>;

// One client per use, as cheap to make as to drop; the exchange runs on the blocking pool.
class HttpClient {
 public:
  explicit HttpClient(runtime::BlockingExecutor blocking) : blocking_(std::move(blocking)) {}

  net::awaitable<HttpResult> send(HttpRequest request);
  // The same exchange on the calling thread, which it blocks.
  static HttpResult send_blocking(const HttpRequest& request);

 private:
  runtime::BlockingExecutor blocking_;
};

}  // namespace vendari::parts::http_client
