#include "parts/network/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <variant>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "parts/constants.hpp"
#include "parts/files.hpp"
#include "parts/network/transport/any_stream.hpp"
#include "parts/network/transport/kept_connections.hpp"
#include "parts/text/encoding.hpp"

namespace vendari::parts::network::http_client {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using network::transport::Deadline;

constexpr int kMaxRedirects = 10;
// Connecting, a proxy's tunnel and the TLS handshake, together.
constexpr std::chrono::seconds kConnectLimit{300};
// What one read hands over; the reply's head may take up to kHeadLimit.
constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr std::uint32_t kHeadLimit = 64 * 1024;

std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// An absolute http or https URL that this client can ask.
struct Target {
  boost::urls::url url;
  network::transport::Peer peer;

  bool secure() const { return peer.scheme == "https"; }
  // Scheme, host and port, compared as browsers compare origins.
  bool same_origin(const Target& other) const {
    return peer.scheme == other.peer.scheme && lower(peer.host) == lower(other.peer.host) &&
           peer.port == other.peer.port;
  }
};

std::optional<Target> target_of(boost::urls::url url) {
  const std::string scheme = lower(url.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (url.host_type() == boost::urls::host_type::none || url.encoded_host().empty()) {
    return std::nullopt;
  }
  if (url.has_port() && (url.port().empty() || url.port_number() == 0)) return std::nullopt;
  url.remove_fragment();
  network::transport::Peer peer{
      .scheme = scheme,
      .host = std::string(url.host_address()),
      .port = url.has_port() ? std::string(url.port()) : (scheme == "https" ? "443" : "80")};
  return Target{.url = std::move(url), .peer = std::move(peer)};
}

std::optional<Target> parse_target(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  return target_of(boost::urls::url(*parsed));
}

// A Location, absolute or relative to the URL that answered with it. A target that does not
// parse strictly is refused rather than guessed at: a lenient reading could take it somewhere
// the checks above never looked at.
std::optional<Target> redirect_target(const Target& from, std::string_view location) {
  const auto reference = boost::urls::parse_uri_reference(location);
  if (!reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(from.url, *reference, resolved)) return std::nullopt;
  // Boost.URL keeps ".." segments that climb above the root ("/../x"); a resolved path stops at
  // the root, as every server and browser reads it.
  std::string path(resolved.encoded_path());
  while (path.starts_with("/../")) path.erase(0, 3);
  if (path == "/..") path = "/";
  resolved.set_encoded_path(path);
  return target_of(std::move(resolved));
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpError failure(std::string text, std::optional<unsigned> status = std::nullopt) {
  HttpError error{.text = std::move(text)};
  if (status) error.status = static_cast<long>(*status);
  return error;
}

// Where a reply body goes: memory, or a temporary file that becomes `final_path` when whole.
class BodySink {
 public:
  explicit BodySink(std::string& memory) : memory_(memory) {}
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  // The error's text, if the file cannot be made.
  std::optional<std::string> open_file(const std::filesystem::path& path) {
    final_path_ = path;
    // Named as the agent's other temporaries, so that one a crash leaves goes at the next start.
    auto temporary = files::create_temporary(path.parent_path());
    if (!temporary) return fmt::format("cannot create a file for the reply: {}", temporary.error());
    fd_ = temporary->fd;
    temporary_ = temporary->path.string();
    return std::nullopt;
  }

  // The error's text when the announced length cannot be held.
  std::optional<std::string> expect(std::uint64_t length) {
    if (fd_ >= 0) return std::nullopt;
    try {
      memory_.reserve(static_cast<std::size_t>(length));
    } catch (const std::exception&) {  // std::bad_alloc, or std::length_error past max_size()
      return std::string("reply does not fit in memory");
    }
    return std::nullopt;
  }

  std::optional<std::string> append(const char* data, std::size_t size) {
    if (fd_ < 0) {
      try {
        memory_.append(data, size);
      } catch (const std::exception&) {
        return std::string("reply does not fit in memory");
      }
      return std::nullopt;
    }
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        return fmt::format("cannot write the reply to a file: {}", std::strerror(errno));
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return std::nullopt;
  }

  // Puts the whole body where it was asked for.
  std::optional<std::string> finish() {
    if (fd_ < 0) return std::nullopt;
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 || ::rename(temporary_.c_str(), final_path_.c_str()) != 0) {
      return fmt::format("cannot write the reply to a file: {}", std::strerror(errno));
    }
    temporary_.clear();
    return std::nullopt;
  }

 private:
  std::string& memory_;
  std::filesystem::path final_path_;
  std::string temporary_;
  int fd_ = -1;
};

// The outcome of one request of a chain of redirects.
struct Hop {
  unsigned status = 0;
  std::optional<std::string> location;  // set only for a redirect that is to be followed
  std::string body;
};
using HopResult = tl::expected<Hop, HttpError>;

// What one exchange did with its connection, beyond its outcome.
struct Attempt {
  std::size_t request_bytes = 0;  // of the request, written before the exchange ended
  bool answer_began = false;      // a byte of the reply arrived
  bool connection_lost = false;   // it failed because the server closed or reset the connection
  bool reusable = false;          // the reply is complete and the connection may carry another
};

bool is_connection_lost(const beast::error_code& error) {
  return error == net::error::eof || error == http::error::end_of_stream ||
         error == net::error::connection_reset || error == net::error::broken_pipe ||
         error == net::error::connection_aborted || error == net::ssl::error::stream_truncated;
}

class Exchange {
 public:
  Exchange(const HttpRequest& request, Deadline deadline)
      : request_(request), deadline_(deadline) {}

  Deadline connect_deadline() const { return std::min(deadline_, Clock::now() + kConnectLimit); }

  net::awaitable<HopResult> run(network::transport::AnyStream& stream, const Target& target,
                                Method method, bool same_origin,
                                const std::optional<std::string>& body, Attempt& attempt) {
    http::request<http::string_body> message(
        method == Method::Post ? http::verb::post : http::verb::get,
        target.url.encoded_target().empty() ? "/" : std::string(target.url.encoded_target()), 11);
    message.set(http::field::host, std::string(target.url.encoded_host_and_port()));
    message.set(http::field::user_agent, fmt::format("vendari/{}", constants::kAgentVersion));
    bool accept_given = false;
    for (const auto& header : request_.headers) {
      if (header.identity && !same_origin) continue;
      accept_given = accept_given || lower(header.name) == "accept";
      message.insert(header.name, header.value);
    }
    if (!accept_given) message.set(http::field::accept, "*/*");
    if (same_origin && target.url.has_userinfo()) {
      message.set(http::field::authorization,
                  "Basic " + text::encoding::encode_base64(
                                 fmt::format("{}:{}", target.url.user(), target.url.password())));
    }
    if (method == Method::Post) message.body() = body.value_or("");
    message.prepare_payload();

    auto& socket = stream.tcp();
    socket.expires_at(next_expiry());
    auto [write_error, written] =
        co_await http::async_write(stream, message, net::as_tuple(net::use_awaitable));
    attempt.request_bytes = written;
    if (write_error) co_return tl::unexpected(transport_failure(write_error, attempt));

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kHeadLimit);
    // The announced length is checked below, once the status is known, so that the error keeps
    // it; bodies of unannounced length meet the same limit as they arrive.
    parser.body_limit(boost::none);
    socket.expires_at(next_expiry());
    auto [head_error, head_bytes] =
        co_await http::async_read_header(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    attempt.answer_began = head_bytes > 0 || buffer.size() > 0;
    if (head_error) co_return tl::unexpected(transport_failure(head_error, attempt));

    Hop hop{.status = parser.get().result_int()};
    if (request_.follow_redirects && is_redirect(hop.status)) {
      const auto location = parser.get().find(http::field::location);
      if (location != parser.get().end() && !location->value().empty()) {
        hop.location = std::string(location->value());
        co_return hop;  // its body is of no interest
      }
    }
    parser.body_limit(static_cast<std::uint64_t>(request_.max_reply_bytes));

    BodySink sink(hop.body);
    if (request_.body_file && hop.status / 100 == 2) {
      if (auto error = sink.open_file(*request_.body_file)) {
        co_return tl::unexpected(failure(std::move(*error), hop.status));
      }
    }
    if (const auto length = parser.content_length()) {
      if (*length > request_.max_reply_bytes) {
        co_return tl::unexpected(failure(too_large(), hop.status));
      }
      if (auto error = sink.expect(*length)) {
        co_return tl::unexpected(failure(std::move(*error), hop.status));
      }
    }
    const auto chunk = std::make_unique<char[]>(kChunkBytes);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.get();
      parser.get().body().size = kChunkBytes;
      socket.expires_at(next_expiry());
      auto [read_error, read] =
          co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
      const std::size_t got = kChunkBytes - parser.get().body().size;
      if (got > 0) {
        if (auto error = sink.append(chunk.get(), got)) {
          co_return tl::unexpected(failure(std::move(*error), hop.status));
        }
      }
      if (read_error == http::error::need_buffer) continue;
      if (read_error == http::error::body_limit) {
        co_return tl::unexpected(failure(too_large(), hop.status));
      }
      if (read_error) {
        co_return tl::unexpected(transport_failure(read_error, attempt, hop.status));
      }
    }
    if (auto error = sink.finish())
      co_return tl::unexpected(failure(std::move(*error), hop.status));
    // Bytes after the reply would answer no request: such a connection goes.
    attempt.reusable = parser.get().keep_alive() && buffer.size() == 0;
    co_return hop;
  }

  HttpError transport_failure(const beast::error_code& error, Attempt& attempt,
                              std::optional<unsigned> status = std::nullopt) const {
    attempt.connection_lost = is_connection_lost(error);
    if (error == beast::error::timeout) {
      if (Clock::now() >= deadline_) return failure("the request timed out", status);
      return failure(
          fmt::format("no data for {} ms: the transfer stalled", request_.stall_limit.count()),
          status);
    }
    return failure(error.message(), status);
  }

 private:
  Deadline next_expiry() const {
    const auto stall = Clock::now() + request_.stall_limit;
    return std::min(deadline_, stall);
  }

  std::string too_large() const {
    return fmt::format("reply larger than {} bytes", request_.max_reply_bytes);
  }

  const HttpRequest& request_;
  Deadline deadline_;
};

// One request on the origin's kept connection when there is one, else on a new connection, which
// is kept afterwards when the reply leaves it fit for another.
//
// A kept connection that the server closes just as the request goes out fails without a byte of
// reply. The request then goes once more on a new connection, but only when the server cannot
// have acted on it: a GET, or a POST of which nothing was written. Any other failure is the
// request's own, as it would be on a new connection.
net::awaitable<HopResult> exchange_with(const network::transport::Transport& transport,
                                        Exchange& exchange, const Target& target, Method method,
                                        bool same_origin, const std::optional<std::string>& body) {
  const std::string origin = network::transport::origin_of(target.peer);
  const auto executor = co_await net::this_coro::executor;
  std::optional<network::transport::AnyStream> kept =
      transport.kept ? transport.kept->take(executor, origin) : std::nullopt;
  if (kept) {
    Attempt attempt;
    HopResult hop = co_await exchange.run(*kept, target, method, same_origin, body, attempt);
    const bool unanswered = !hop && attempt.connection_lost && !attempt.answer_began;
    if (!unanswered || (method != Method::Get && attempt.request_bytes > 0)) {
      if (hop && attempt.reusable) transport.kept->keep(origin, std::move(*kept));
      co_return hop;
    }
  }

  auto opened =
      co_await network::transport::open(transport, target.peer, exchange.connect_deadline());
  if (!opened) co_return tl::unexpected(failure(std::move(opened.error())));
  Attempt attempt;
  HopResult hop = co_await exchange.run(*opened, target, method, same_origin, body, attempt);
  if (hop && attempt.reusable && transport.kept) transport.kept->keep(origin, std::move(*opened));
  co_return hop;
}

}  // namespace

net::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  const Deadline deadline = request.timeout ? Clock::now() + *request.timeout : Deadline::max();
  const auto first = parse_target(request.url);
  // The URL itself stays out of the error: its query or user part may hold a secret.
  if (!first) co_return tl::unexpected(failure("unusable URL"));

  Exchange exchange(request, deadline);
  Target target = *first;
  Method method = request.method;
  std::optional<std::string> body = std::move(request.body);
  for (int redirects = 0;; ++redirects) {
    const bool same_origin = target.same_origin(*first);
    // Once the chain has left the origin, the body stays behind for good.
    if (!same_origin) body.reset();

    HopResult hop = co_await exchange_with(transport_, exchange, target, method, same_origin, body);
    if (!hop) co_return tl::unexpected(std::move(hop.error()));
    if (!hop->location)
      co_return HttpResponse{.status = static_cast<long>(hop->status),
                             .body = std::move(hop->body)};

    if (redirects == kMaxRedirects) {
      co_return tl::unexpected(failure(fmt::format("more than {} redirects", kMaxRedirects)));
    }
    auto next = redirect_target(target, *hop->location);
    if (!next) co_return tl::unexpected(failure("redirect to an unusable URL"));
    if (first->secure() && !next->secure()) {
      co_return tl::unexpected(failure("redirect from https to plain http refused"));
    }
    if (hop->status == 303 ||
        ((hop->status == 301 || hop->status == 302) && method == Method::Post)) {
      method = Method::Get;
      body.reset();
    }
    target = std::move(*next);
  }
}

}  // namespace vendari::parts::network::http_client
