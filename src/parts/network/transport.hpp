#pragma once
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <tl/expected.hpp>

#include "parts/net.hpp"
#include "parts/network/proxy.hpp"
#include "parts/network/transport/resolver.hpp"

// How the agent reaches a peer on the network: TCP, directly or through a CONNECT tunnel of the
// proxy that applies, then TLS when the scheme asks for it. The REST calls, the downloads and the
// queue link all come this way, so they share one trust setting and one proxy rule.
namespace vendari::parts::network::transport {

class KeptConnections;
// Kept connections with the default idle limit (transport/kept_connections.hpp).
std::shared_ptr<KeptConnections> keep_connections();

// What every outward connection needs; main makes it once. Cheap to copy: copies share the TLS
// context, the resolver and the kept connections.
struct Transport {
  // TLS 1.2 or later, peers verified against the trusted certificates; shared by every
  // connection, which adds the host-name check and SNI of its own peer.
  std::shared_ptr<net::ssl::context> tls;
  std::shared_ptr<const network::proxy::ProxySettings> proxies;
  // Host names become addresses here, each look-up within its connection's deadline.
  std::shared_ptr<NameResolver> resolver = std::make_shared<NameResolver>();
  // HTTP connections between exchanges, one per origin; none: each exchange has its own.
  std::shared_ptr<KeptConnections> kept = keep_connections();
};

// Where to connect, from a URL: its scheme (http, https, ws, wss), the host without IPv6
// brackets, and the port.
struct Peer {
  std::string scheme;
  std::string host;
  std::string port;
};

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Deadline = std::chrono::steady_clock::time_point;

// A TCP stream to `peer`, through the proxy's tunnel when one applies, opened by `deadline`
// (the name look-up included), which the stream keeps as its expiry. Errors are the transport's own
// words, with the proxy's host and port where it failed; never a URL or a credential.
net::awaitable<tl::expected<boost::beast::tcp_stream, std::string>> open_tcp(
    const Transport& transport, const Peer& peer, Deadline deadline);

// A TLS handshake on `stream`, which keeps its expiry: the server is named (SNI, for names only)
// and its certificate checked against the trusted ones and against `peer`'s host. A failed
// verification says why ("certificate has expired", "unable to get local issuer certificate").
net::awaitable<tl::expected<TlsStream, std::string>> start_tls(const Transport& transport,
                                                               const Peer& peer,
                                                               boost::beast::tcp_stream stream);

// `open_tcp`, then a TLS handshake that names the host (SNI, for names only) and checks it
// against the certificate, by `deadline`.
net::awaitable<tl::expected<TlsStream, std::string>> open_tls(const Transport& transport,
                                                              const Peer& peer, Deadline deadline);

// A host for an authority or a Host header: IPv6 addresses in brackets.
std::string authority(const std::string& host, const std::string& port);

}  // namespace vendari::parts::network::transport
