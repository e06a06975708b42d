#pragma once
#include <cstdint>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/network/transport/any_stream.hpp"

// A TLS client written on Beast directly, for the tests of the servers that stand in for the
// cloud and of their certificates: it trusts what the test says and hands back each step's
// error as it happened, where the agent's own clients would retry or explain.
namespace vendari::testkit {

// What the client trusts: the test CA's file, the default paths (which SSL_CERT_FILE points at
// the test CA under testkit::TrustTestCa) or nothing.
enum class Trust { TestCaFile, Environment, Nothing };

// A context that verifies the server against `trust`.
net::ssl::context client_context(Trust trust);

// The completion token that leaves an operation's error in `ec` instead of throwing it.
inline auto into(boost::beast::error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// TCP connect to 127.0.0.1:`port` and TLS handshake, checking the certificate against `host`
// (and naming it in SNI) unless it is empty.
net::awaitable<boost::beast::error_code> connect(parts::network::transport::TlsStream& stream,
                                                 std::uint16_t port, std::string host);

// An HTTP/1.1 request for 127.0.0.1 with its length set.
boost::beast::http::request<boost::beast::http::string_body> request(boost::beast::http::verb verb,
                                                                     std::string target,
                                                                     std::string body = "");

struct Answer {
  boost::beast::error_code error;
  boost::beast::http::response<boost::beast::http::string_body> response;
};

// One request and its response over the connected stream, taken as the agent's own HTTP and
// WebSocket code takes its streams.
net::awaitable<Answer> exchange(
    parts::network::transport::AnyStream& stream,
    boost::beast::http::request<boost::beast::http::string_body> request);

}  // namespace vendari::testkit
