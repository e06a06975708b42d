/*
 * Opens a TLS connection to a local server and runs one HTTP exchange over it, where connect and
 * exchange return the first error they meet and go no further. The trust setting lives in the
 * context from client_context, and the host name check is added per stream in connect.
 */
#include "testkit/tls_client.hpp"

#include <utility>

#include <openssl/ssl.h>

#include "testkit/test_pki.hpp"

namespace vendari::testkit {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;

ssl::context client_context(Trust trust) {
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_peer);
  // With Trust::Nothing neither branch runs: verification stays on with no CA loaded, so the
  // handshake fails on the server's certificate.
  if (trust == Trust::TestCaFile)
    context.load_verify_file(testkit::TestPki::instance().ca_file.string());
  if (trust == Trust::Environment) context.set_default_verify_paths();
  return context;
}

net::awaitable<beast::error_code> connect(parts::network::transport::TlsStream& stream,
                                          std::uint16_t port, std::string host) {
  beast::error_code ec;
  co_await beast::get_lowest_layer(stream).async_connect(
      {net::ip::make_address_v4("127.0.0.1"), port}, into(ec));
  if (ec) co_return ec;
  // Both must be set before the handshake, which sends the SNI name and runs the callback. With an
  // empty host the certificate chain is still verified, but not the name.
  if (!host.empty()) {
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(host));
  }
  co_await stream.async_handshake(ssl::stream_base::client, into(ec));
  co_return ec;
}

http::request<http::string_body> request(http::verb verb, std::string target, std::string body) {
  http::request<http::string_body> out{verb, target, 11};
  out.set(http::field::host, "127.0.0.1");
  out.body() = std::move(body);
  out.prepare_payload();
  return out;
}

net::awaitable<Answer> exchange(parts::network::transport::AnyStream& stream,
                                http::request<http::string_body> request) {
  Answer answer;
  co_await http::async_write(stream, request, into(answer.error));
  if (answer.error) co_return answer;
  beast::flat_buffer buffer;
  co_await http::async_read(stream, buffer, answer.response, into(answer.error));
  co_return answer;
}

}  // namespace vendari::testkit
