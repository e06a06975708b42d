#include "parts/network/transport.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "parts/network/tls.hpp"

namespace vendari::parts::network::transport {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using TcpResult = tl::expected<beast::tcp_stream, std::string>;

bool is_ip_address(const std::string& host) {
  boost::system::error_code error;
  (void)net::ip::make_address(host, error);
  return !error;
}

net::awaitable<TcpResult> connect(NameResolver& resolver, const std::string& host,
                                  const std::string& port, Deadline deadline) {
  auto executor = co_await net::this_coro::executor;
  auto endpoints = co_await resolver.resolve(host, port, deadline);
  if (!endpoints) co_return TcpResult(tl::unexpect, std::move(endpoints.error()));
  beast::tcp_stream stream(executor);
  stream.expires_at(deadline);
  auto [connect_error, endpoint] =
      co_await stream.async_connect(*endpoints, net::as_tuple(net::use_awaitable));
  if (connect_error) co_return TcpResult(tl::unexpect, connect_error.message());
  co_return std::move(stream);
}

// Asks the proxy for a tunnel to `peer`; the stream then carries the peer's bytes as they are.
net::awaitable<tl::expected<void, std::string>> open_tunnel(
    beast::tcp_stream& stream, const network::proxy::ProxyServer& proxy, const Peer& peer) {
  using Result = tl::expected<void, std::string>;
  const std::string target = authority(peer.host, peer.port);
  http::request<http::empty_body> request(http::verb::connect, target, 11);
  request.set(http::field::host, target);
  if (proxy.authorization) request.set(http::field::proxy_authorization, *proxy.authorization);
  auto [write_error, written] =
      co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
  if (write_error) {
    co_return Result(tl::unexpect,
                     fmt::format("proxy {}: {}", proxy.display(), write_error.message()));
  }
  // Whatever follows the reply head would belong to the peer and would be lost with this buffer;
  // a peer that speaks first through a fresh tunnel is refused below.
  beast::flat_buffer buffer(16 * 1024);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a successful CONNECT reply has no body, whatever its headers say
  auto [read_error, read] =
      co_await http::async_read_header(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  if (read_error) {
    co_return Result(tl::unexpect,
                     fmt::format("proxy {}: {}", proxy.display(), read_error.message()));
  }
  const unsigned status = parser.get().result_int();
  if (status / 100 != 2) {
    co_return Result(tl::unexpect, fmt::format("proxy {} refused the tunnel with status {}",
                                               proxy.display(), status));
  }
  if (buffer.size() != 0) {
    co_return Result(tl::unexpect,
                     fmt::format("proxy {} sent data before the tunnel opened", proxy.display()));
  }
  co_return Result();
}

}  // namespace

std::string authority(const std::string& host, const std::string& port) {
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                             : fmt::format("[{}]:{}", host, port);
}

net::awaitable<TcpResult> open_tcp(const Transport& transport, const Peer& peer,
                                   Deadline deadline) {
  const auto proxy = transport.proxies ? network::proxy::proxy_for(*transport.proxies, peer.scheme,
                                                                   peer.host, peer.port)
                                       : std::nullopt;
  if (!proxy) co_return co_await connect(*transport.resolver, peer.host, peer.port, deadline);
  if (!*proxy) co_return TcpResult(tl::unexpect, "unusable proxy setting " + proxy->error());

  const network::proxy::ProxyServer& server = **proxy;
  auto stream = co_await connect(*transport.resolver, server.host, server.port, deadline);
  if (!stream) {
    co_return TcpResult(tl::unexpect,
                        fmt::format("proxy {}: {}", server.display(), stream.error()));
  }
  if (auto tunnel = co_await open_tunnel(*stream, server, peer); !tunnel) {
    co_return TcpResult(tl::unexpect, std::move(tunnel.error()));
  }
  co_return std::move(*stream);
}

net::awaitable<tl::expected<TlsStream, std::string>> start_tls(const Transport& transport,
                                                               const Peer& peer,
                                                               boost::beast::tcp_stream stream) {
  using Result = tl::expected<TlsStream, std::string>;
  TlsStream tls(std::move(stream), *transport.tls);
  // SNI names hosts, never addresses.
  if (!is_ip_address(peer.host) &&
      !SSL_set_tlsext_host_name(tls.native_handle(), peer.host.c_str())) {
    co_return Result(tl::unexpect, std::string("cannot set the TLS server name"));
  }
  tls.set_verify_callback(net::ssl::host_name_verification(peer.host));
  network::tls::resume_session(tls.native_handle(), authority(peer.host, peer.port));
  auto [error] = co_await tls.async_handshake(net::ssl::stream_base::client,
                                              net::as_tuple(net::use_awaitable));
  if (error) {
    // OpenSSL says only "certificate verify failed"; the verification's own reason (an unknown
    // issuer, a certificate not valid yet or any more, another host's name) is what helps.
    const auto verified = SSL_get_verify_result(tls.native_handle());
    if (verified != X509_V_OK) {
      co_return Result(tl::unexpect,
                       error.message() + ": " + X509_verify_cert_error_string(verified));
    }
    co_return Result(tl::unexpect, error.message());
  }
  co_return std::move(tls);
}

net::awaitable<tl::expected<TlsStream, std::string>> open_tls(const Transport& transport,
                                                              const Peer& peer, Deadline deadline) {
  using Result = tl::expected<TlsStream, std::string>;
  auto stream = co_await open_tcp(transport, peer, deadline);
  if (!stream) co_return Result(tl::unexpect, std::move(stream.error()));
  co_return co_await start_tls(transport, peer, std::move(*stream));
}

}  // namespace vendari::parts::network::transport
