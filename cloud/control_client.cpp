/*
 * Makes one blocking HTTP exchange per call, on a connection opened for it and shut down
 * afterwards, so calls share no state. Failures of the transport come back as text, while a 4xx
 * answer is a normal Reply whose status the caller must check.
 */
#include "cloud/control_client.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include "parts/net.hpp"

namespace vendari::cloud::control_client {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Beast's own default for a response body is 8 MiB. A longer reply than this ends the read with an
// error, which is reported like a lost connection.
constexpr std::uint64_t kReplyLimit = 64 * 1024 * 1024;
constexpr time_t kCallLimitSeconds = 60;

}  // namespace

tl::expected<Reply, std::string> call(const Endpoint& endpoint, const std::string& method,
                                      const std::string& target, const std::string& body,
                                      const std::string& content_type) {
  const std::string& base_url = endpoint.base_url;
  const auto url = boost::urls::parse_absolute_uri(base_url);
  // Only the host and port are used from the URL; a path in it would be ignored, as `target` is
  // sent alone.
  if (!url || url->scheme() != "http" || !url->has_port())
    return tl::unexpected("the control URL must be http://host:port, not " + base_url);
  try {
    net::io_context io;
    beast::tcp_stream stream(io);
    net::ip::tcp::resolver resolver(io);
    stream.connect(resolver.resolve(std::string(url->host()), std::string(url->port())));
    // The control interface answers at once; a cloud that hangs must not hang the command.
    const timeval limit{.tv_sec = kCallLimitSeconds, .tv_usec = 0};
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    // `method` must be a verb Beast knows, in capitals, and `target` must already be
    // percent-encoded. 11 is HTTP/1.1.
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    // ControlServer::guard compares this field with its own address and port, so the port must be
    // in it.
    request.set(http::field::host, std::string(url->encoded_host_and_port()));
    request.set(http::field::authorization, "Bearer " + endpoint.token);
    if (!body.empty()) request.set(http::field::content_type, content_type);
    request.body() = body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    request.prepare_payload();
    http::write(stream, request);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kReplyLimit);
    http::read(stream, buffer, parser);
    // The reply is complete by now, so a failing shutdown must not turn it into an error.
    beast::error_code ignored;
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    return Reply{.status = parser.get().result_int(), .body = parser.get().body()};
  } catch (const boost::system::system_error& failure) {
    return tl::unexpected("no answer from the local cloud at " + base_url + ": " +
                          failure.code().message());
  }
}

}  // namespace vendari::cloud::control_client
