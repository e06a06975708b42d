/*
 * Tries the agent's peers by really connecting to them: the container engine on its socket, the
 * cloud and the queue over TCP and TLS, and the app screen's port on loopback. The cloud check is
 * a chain in which each stage works on what the one before left: endpoint, connection, TLS stream,
 * answer. When a stage fails, those that depend on it are reported as not tried, so each path
 * through it yields the same five outcomes. The step limit is applied anew to each stage, not once
 * to the whole.
 */
#include "check/peers.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "parts/api.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/network/proxy.hpp"
#include "parts/text/http_date.hpp"
#include "parts/text/strict_json.hpp"

namespace vendari::check::peers {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace transport = parts::network::transport;
using parts::text::strict_json::Record;

// These names also go into the texts of the checks that were not tried, where they point the
// reader to the failed one.
constexpr std::string_view kLookup = "cloud name lookup";
constexpr std::string_view kConnection = "cloud connection";
constexpr std::string_view kTls = "cloud TLS";
constexpr std::string_view kAuthentication = "cloud authentication";
constexpr std::string_view kClock = "clock";
// A reply larger than this is not the answer of a cloud that works.
constexpr std::uint64_t kMaxReplyBytes = 1 << 20;

// Counts as a failure, so a list that holds one does not pass. `because` must be the name the
// failed check is shown under, as the text sends the reader there: "not tried: cloud TLS failed",
// with the remedy to fix "cloud TLS" first.
Outcome not_tried(std::string_view check, std::string_view because) {
  return failed(check, fmt::format("not tried: {} failed", because),
                fmt::format("fix \"{}\" first", because));
}

// A point on the steady clock, which does not jump when the device's time is set, so a clock
// correction in the middle of a check neither cuts a wait short nor stretches it.
transport::Deadline deadline_after(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

// A URL of the agent's build settings as a peer to connect to, with the path below it.
struct Endpoint {
  transport::Peer peer;
  std::string path;
};

// Host `cloud`, port 8443 and path `/v1` come out as those three parts; without a port the default
// is filled in. The host is taken in its address form, an IPv6 one without brackets, as a look-up
// needs it. The path stays percent-encoded because it goes into a request target as it is. A query
// is not carried over, and a relative URL or one without a host gives nothing.
std::optional<Endpoint> endpoint_of(std::string_view text, std::string_view default_port) {
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || parsed->encoded_host().empty()) return std::nullopt;
  return Endpoint{.peer = {.scheme = std::string(parsed->scheme()),
                           .host = std::string(parsed->host_address()),
                           .port = parsed->has_port() ? std::string(parsed->port())
                                                      : std::string(default_port)},
                  .path = std::string(parsed->encoded_path())};
}

// What to do about a TLS failure, from the verification's reason.
std::string tls_remedy(std::string_view error) {
  // The reasons are told apart by pieces of the error's text, tried in this order, so a text that
  // fits several gets the first remedy. One that fits none falls through to the general advice at
  // the end.
  if (error.find("not yet valid") != std::string_view::npos ||
      error.find("expired") != std::string_view::npos) {
    return "check the device's clock (date -u); the certificate is valid only within its dates";
  }
  // "unable to get local issuer certificate" is the usual text when the issuing authority is not
  // installed. The other phrase is looked for twice because OpenSSL releases differ in the hyphen.
  if (error.find("issuer") != std::string_view::npos ||
      error.find("self-signed") != std::string_view::npos ||
      error.find("self signed") != std::string_view::npos) {
    return "the certificate is not trusted here: install ca-certificates, check SSL_CERT_FILE and "
           "SSL_CERT_DIR, or a proxy that intercepts TLS";
  }
  if (error.find("mismatch") != std::string_view::npos) {
    return "the certificate names another host: the name look-up or a proxy leads elsewhere";
  }
  return "check the network path to the cloud (a firewall or proxy that breaks TLS)";
}

// Looks for the same two phrases as the first branch of the TLS remedy; the two must change
// together, or the remedy and the clock's outcome would disagree about one error.
bool is_clock_error(std::string_view error) {
  return error.find("not yet valid") != std::string_view::npos ||
         error.find("expired") != std::string_view::npos;
}

// The name look-up of the host the agent connects to first: the proxy's when one applies.
net::awaitable<Outcome> check_lookup(const CheckParts& parts, const transport::Peer& peer) {
  auto proxy =
      parts::network::proxy::proxy_for(*parts.transport.proxies, peer.scheme, peer.host, peer.port);
  // Three cases are possible: no proxy applies (empty), the setting cannot be used (an error
  // inside), or there is a proxy. The error has to be dealt with here, because the lines below
  // read the inner value without asking again.
  if (proxy && !*proxy) {
    co_return failed(kLookup, fmt::format("unusable proxy setting: {}", proxy->error()),
                     "correct https_proxy (or unset it)");
  }
  // Behind a proxy the cloud's own name is not looked up here, so a pass then speaks for the
  // proxy's name only.
  const auto host = proxy ? (*proxy)->host : peer.host;
  const auto port = proxy ? (*proxy)->port : peer.port;
  const auto via = proxy ? fmt::format(" (the proxy {})", (*proxy)->display()) : std::string();
  const auto deadline = deadline_after(parts.limits.step);
  auto found = co_await parts.transport.resolver->resolve(host, port, deadline);
  // An empty list is a failure as well, which is what allows taking the first address below.
  if (!found || found->empty()) {
    co_return failed(
        kLookup,
        fmt::format("{}{}: {}", host, via, found ? std::string("no address") : found.error()),
        "check the device's DNS servers (/etc/resolv.conf) and its network");
  }
  co_return passed(kLookup,
                   fmt::format("{}{} is {}", host, via, found->front().address().to_string()));
}

// The date is kept as the header's raw text and parsed only when the clocks are compared; it is
// empty when the reply has no such header.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> date;
};

// POST of the authentication on `stream`, within `limit` for the whole exchange.
net::awaitable<tl::expected<Answer, std::string>> authenticate(transport::TlsStream& stream,
                                                               const Endpoint& endpoint,
                                                               std::string body,
                                                               std::chrono::milliseconds limit) {
  using Result = tl::expected<Answer, std::string>;
  // The URL's path goes in front, so `/v1` gives the target `/v1/agent/authenticate`; 11 stands
  // for HTTP/1.1.
  http::request<http::string_body> request{http::verb::post, endpoint.path + "/agent/authenticate",
                                           11};
  request.set(http::field::host, transport::authority(endpoint.peer.host, endpoint.peer.port));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "application/json");
  request.body() = std::move(body);
  // Sets the Content-Length from the body, so it has to come after the body is in place.
  request.prepare_payload();
  // The timer belongs to the TCP layer below TLS. It is set once and not renewed before the read,
  // so a slow write leaves the reply that much less time.
  beast::get_lowest_layer(stream).expires_after(limit);
  auto [write_error, written] =
      co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
  if (write_error) co_return Result(tl::unexpect, write_error.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Has to be set before the read. A body over the limit, 1,048,576 bytes, ends the read with an
  // error instead of being gathered in memory.
  parser.body_limit(kMaxReplyBytes);
  auto [read_error, read] =
      co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  if (read_error) co_return Result(tl::unexpect, read_error.message());
  const auto& reply = parser.get();
  Answer answer{.status = reply.result_int(), .body = reply.body(), .date = std::nullopt};
  if (const auto date = reply.find(http::field::date); date != reply.end()) {
    answer.date = std::string(date->value());
  }
  co_return answer;
}

// Only 200 counts as accepted; another success status such as 204 ends in the last return, as a
// failure that shows the number.
Outcome authentication_outcome(const Answer& answer) {
  if (answer.status == 200) {
    // Decoded only to learn whether the agent could understand the answer; nothing in it is kept.
    if (auto accepted = parts::api::AuthorizeResponse::decode(answer.body); !accepted) {
      return failed(
          kAuthentication,
          fmt::format("the cloud accepted the agent, but its answer is not understood: {}",
                      accepted.error()),
          "check that the API URL the agent was built with is the cloud's");
    }
    return passed(kAuthentication, "the cloud accepted the agent's identity");
  }
  if (answer.status == 401) {
    // A refusal whose body does not decode is still reported as a refusal, just without the
    // cloud's message.
    const auto refusal = parts::api::AuthorizeError::decode(answer.body);
    return failed(kAuthentication,
                  fmt::format("the cloud refused the agent's identity{}",
                              refusal ? fmt::format(": {}", refusal->message) : std::string()),
                  "check agent_id and agent_secret against what the cloud issued");
  }
  return failed(kAuthentication, fmt::format("the cloud answered with status {}", answer.status),
                "try again later; if it lasts, the cloud's operators can tell why");
}

Outcome clock_outcome(const CheckParts& parts, const std::optional<std::string>& date) {
  if (!date) {
    return failed(kClock, "the cloud's answer carries no Date to compare with",
                  "compare the device's time (date -u) with a trusted clock by hand");
  }
  const auto cloud_time = parts::text::http_date::parse(*date);
  if (!cloud_time) {
    return failed(kClock, "the cloud's Date is not an HTTP date",
                  "compare the device's time (date -u) with a trusted clock by hand");
  }
  // An HTTP date has whole seconds, so the device's time is cut to them too. With the device at
  // 12:01:30.9 and the cloud at 12:00:00 the skew is 90 s, above the default tolerance of 60, and
  // is shown as "90 s ahead of". Exactly 60 s still passes. The time the reply spent on its way
  // counts as the device being ahead.
  const auto device_time = std::chrono::floor<std::chrono::seconds>(parts.clock.system_now());
  const auto skew = device_time - *cloud_time;
  const auto distance = std::chrono::abs(skew);
  if (distance > parts.limits.clock_tolerance) {
    return failed(kClock,
                  fmt::format("the device's clock is {} s {} the cloud's ({})", distance.count(),
                              skew.count() > 0 ? "ahead of" : "behind", *date),
                  "set the clock: enable time synchronisation (timedatectl set-ntp true)");
  }
  return passed(kClock, fmt::format("within {} s of the cloud's", distance.count()));
}

}  // namespace

// Needs no connection, only the body of the answer. The fields are read in turn, so when both are
// unusable the error is about ApiVersion.
tl::expected<EngineVersion, std::string> decode_engine_version(std::string_view body) {
  const auto reply = parts::text::strict_json::parse(body);
  if (!reply) return tl::unexpected(reply.error());
  if (!reply->is_object()) return tl::unexpected(std::string("not a JSON object"));
  const Record record{*reply, ""};
  auto api = record.string("ApiVersion");
  if (!api) return tl::unexpected(to_string(api.error()));
  auto engine = record.string("Version");
  if (!engine) return tl::unexpected(to_string(engine.error()));
  return EngineVersion{.api_version = std::move(*api), .engine_version = std::move(*engine)};
}

// The path is taken by value, so the coroutine has its own copy for the messages it writes after
// the wait.
net::awaitable<Outcome> check_engine(std::filesystem::path socket,
                                     std::chrono::milliseconds limit) {
  constexpr std::string_view kName = "engine";
  namespace engine_client = parts::deploy::engine_client;
  engine_client::SocketEngineClient engine(socket, limit);
  engine_client::EngineRequest request{.verb = http::verb::get, .target = "/version"};
  auto reply = co_await engine.call(std::move(request));
  if (!reply) {
    const auto& message = reply.error().message;
    std::string remedy = "start the container engine (systemctl start docker)";
    // The first letter is left out so that both "Permission denied" and "permission denied" match.
    // The engine may well be running in this case, so the advice is about group membership rather
    // than starting it.
    if (message.find("ermission denied") != std::string::npos) {
      remedy =
          "let the agent's user use the engine's socket: add it to the socket's group "
          "(usermod -aG docker vendari)";
    }
    co_return failed(kName, to_string(reply.error()), remedy);
  }
  // Something answered on the socket, so starting the engine would not help; the advice turns to
  // what the socket belongs to.
  if (reply->status != 200) {
    co_return failed(kName, fmt::format("{} answered status {}", socket.string(), reply->status),
                     "check that the socket is the container engine's");
  }
  const auto version = decode_engine_version(reply->body);
  if (!version) {
    co_return failed(kName,
                     fmt::format("{}: the version answer is not understood: {}", socket.string(),
                                 version.error()),
                     "check that the socket is the container engine's");
  }
  co_return passed(kName, fmt::format("{}: API {}, engine {}", socket.string(),
                                      version->api_version, version->engine_version));
}

// `parts` is held by reference across the waits, so the caller must keep it alive until the result
// is there; run_checks does, by awaiting it from the coroutine that owns it.
net::awaitable<std::vector<Outcome>> check_cloud(const CheckParts& parts, bool identity_usable) {
  std::vector<Outcome> outcomes;
  const auto endpoint = endpoint_of(parts.settings.endpoints.api_base_url, "443");
  if (!endpoint) {
    outcomes.push_back(failed(kLookup, "the API URL the agent was built with does not parse",
                              "build the agent with a valid VENDARI_API_BASE_URL"));
    // Here and at the later exits, the checks that can no longer run get their entries in the
    // usual order.
    for (const auto check : {kConnection, kTls, kAuthentication, kClock}) {
      outcomes.push_back(not_tried(check, kLookup));
    }
    co_return outcomes;
  }
  const auto& peer = endpoint->peer;
  const auto shown = transport::authority(peer.host, peer.port);

  auto lookup = co_await check_lookup(parts, peer);
  const bool found = lookup.passed;
  outcomes.push_back(std::move(lookup));
  if (!found) {
    for (const auto check : {kConnection, kTls, kAuthentication, kClock}) {
      outcomes.push_back(not_tried(check, kLookup));
    }
    co_return outcomes;
  }

  // A new deadline, so the time the look-up took is not taken off the connection's.
  const auto deadline = deadline_after(parts.limits.step);
  auto connection = co_await transport::open_tcp(parts.transport, peer, deadline);
  if (!connection) {
    outcomes.push_back(failed(kConnection, fmt::format("{}: {}", shown, connection.error()),
                              "let the device reach the cloud on TCP port " + peer.port +
                                  " (a firewall? a proxy to set in https_proxy?)"));
    for (const auto check : {kTls, kAuthentication, kClock}) {
      outcomes.push_back(not_tried(check, kConnection));
    }
    co_return outcomes;
  }
  outcomes.push_back(passed(kConnection, fmt::format("connected to {}", shown)));

  // Starts the limit again for the handshake. It has to happen before the connection is moved into
  // the TLS step.
  connection->expires_after(parts.limits.step);
  auto tls = co_await transport::start_tls(parts.transport, peer, std::move(*connection));
  if (!tls) {
    outcomes.push_back(
        failed(kTls, fmt::format("{}: {}", shown, tls.error()), tls_remedy(tls.error())));
    outcomes.push_back(not_tried(kAuthentication, kTls));
    // A certificate refused over its dates already says something about the device's time, so the
    // clock fails in its own right here, with advice on setting it, instead of being put down as
    // not tried.
    if (is_clock_error(tls.error())) {
      outcomes.push_back(failed(kClock, "the cloud's certificate is not valid at the device's time",
                                "set the clock: enable time synchronisation (timedatectl "
                                "set-ntp true)"));
    } else {
      outcomes.push_back(not_tried(kClock, kTls));
    }
    co_return outcomes;
  }
  // The protocol version is the one the handshake settled on, so it can be asked for only after
  // TLS has started.
  outcomes.push_back(passed(kTls, fmt::format("{}, certificate verified for {}",
                                              SSL_get_version(tls->native_handle()), peer.host)));

  // Placed after TLS on purpose: the stages that need no identity are tried even when the file is
  // unusable. The clock is given up along with the authentication because the Date it compares
  // comes with that answer.
  if (!identity_usable) {
    outcomes.push_back(not_tried(kAuthentication, "configuration"));
    outcomes.push_back(not_tried(kClock, "configuration"));
    co_return outcomes;
  }
  // Reads the identity file and runs uname: off the I/O thread, as the agent does.
  parts::api::AgentApi api(parts.settings, parts.blocking, parts.transport);
  // Captures `api` by reference, which holds because the coroutine waits for the blocking call to
  // finish before `api` goes out of scope.
  auto build_body = [&api] { return api.authorization_body(); };
  auto body = co_await parts::runtime::run_blocking(parts.blocking, build_body);
  auto answer = co_await authenticate(*tls, *endpoint, std::move(body), parts.limits.step);
  if (!answer) {
    outcomes.push_back(failed(kAuthentication,
                              fmt::format("no answer from {}: {}", shown, answer.error()),
                              "try again later; if it lasts, the cloud's operators can tell why"));
    outcomes.push_back(not_tried(kClock, kAuthentication));
    co_return outcomes;
  }
  outcomes.push_back(authentication_outcome(*answer));
  // Taken from the same answer whatever its status, so a refused identity (401) still yields a
  // verdict on the clock.
  outcomes.push_back(clock_outcome(parts, answer->date));
  co_return outcomes;
}

// Joins into one outcome what the cloud check splits up: the first stage that fails gives the
// text. It ends after the handshake, with no request sent on the stream.
net::awaitable<Outcome> check_queue(const CheckParts& parts) {
  constexpr std::string_view kName = "queue endpoint";
  const auto endpoint = endpoint_of(parts.settings.endpoints.mq_base_url, "443");
  if (!endpoint) {
    co_return failed(kName, "the queue URL the agent was built with does not parse",
                     "build the agent with a valid VENDARI_MQ_BASE_URL");
  }
  const auto& peer = endpoint->peer;
  const auto shown = transport::authority(peer.host, peer.port);
  const auto deadline = deadline_after(parts.limits.step);
  auto connection = co_await transport::open_tcp(parts.transport, peer, deadline);
  // No separate look-up comes before this, so the remedy names DNS next to the firewall and the
  // proxy.
  if (!connection) {
    co_return failed(kName, fmt::format("{}: {}", shown, connection.error()),
                     fmt::format("let the device reach {} on TCP port {} (its DNS, a firewall, a "
                                 "proxy to set in https_proxy?)",
                                 peer.host, peer.port));
  }
  connection->expires_after(parts.limits.step);
  auto tls = co_await transport::start_tls(parts.transport, peer, std::move(*connection));
  if (!tls) {
    co_return failed(kName, fmt::format("{}: {}", shown, tls.error()), tls_remedy(tls.error()));
  }
  co_return passed(kName, fmt::format("{}: {}, certificate verified", shown,
                                      SSL_get_version(tls->native_handle())));
}

// Compares the body byte for byte: a space or one more key would make the agent's own answer look
// foreign, so these texts must stay the same as what the agent's state page sends.
bool is_agent_state_answer(std::string_view body) {
  return body == R"({"state":"online"})" || body == R"({"state":"offline"})";
}

net::awaitable<Outcome> check_app_screen_port(std::uint16_t port, std::chrono::milliseconds limit) {
  constexpr std::string_view kName = "app screen port";
  auto executor = co_await net::this_coro::executor;
  beast::tcp_stream stream(executor);
  // One limit for connecting, writing and reading together, as it is not renewed in between.
  stream.expires_after(limit);
  const net::ip::tcp::endpoint loopback(net::ip::address_v4::loopback(), port);
  auto [connect_error] = co_await stream.async_connect(loopback, net::as_tuple(net::use_awaitable));
  // On loopback a refusal means that nothing listens on the port, so this error is the good
  // result. Others, such as running out of time, leave the question open and fail below.
  if (connect_error == net::error::connection_refused) {
    co_return passed(kName, fmt::format("port {} is free", port));
  }
  if (connect_error) {
    co_return failed(kName, fmt::format("port {}: {}", port, connect_error.message()),
                     "see what holds the port: ss -ltnp");
  }
  // Something accepted the connection; asking for the state tells a running agent from another
  // program.
  http::request<http::empty_body> request{http::verb::get, "/state", 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  auto [write_error, written] =
      co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Plenty for the two expected bodies of 18 and 19 bytes, while a foreign program's long page
  // ends in a read error.
  parser.body_limit(4096);
  // Starts as the write's error, so the one test below covers a failed write as well as a failed
  // read.
  boost::system::error_code read_error = write_error;
  if (!write_error) {
    auto [error, read] =
        co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    read_error = error;
  }
  // The error is tested first, so the status and body are looked at only once a whole reply has
  // been read.
  if (!read_error && parser.get().result_int() == 200 &&
      is_agent_state_answer(parser.get().body())) {
    co_return passed(kName, fmt::format("port {} is the agent's own: it is running", port));
  }
  // Also reached by a program that speaks no HTTP or stays silent until the limit, since the
  // failed exchange alone rules out the expected answer.
  co_return failed(kName, fmt::format("port {} is held by another program", port),
                   fmt::format("stop that program (ss -ltnp 'sport = :{}' names it), or build the "
                               "agent with another VENDARI_WEB_PORT",
                               port));
}

}  // namespace vendari::check::peers
