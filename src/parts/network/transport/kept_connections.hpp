#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/network/transport/any_stream.hpp"

namespace vendari::parts::network::transport {

// Where a kept connection leads: scheme, host (lower case) and port, as origins are compared.
std::string origin_of(const Peer& peer);

// Connections that finished an HTTP exchange and may carry the next one to the same origin, so
// that the REST calls of the agent's rhythms (several a few seconds apart, all to the cloud) share
// a connection instead of a TCP and TLS handshake each. A few per origin, for calls that come at
// the same moment; the most recently used goes first. Thread-safe; the connections kept have no
// operation pending.
//
// A connection is handed out only while it still looks open: one the server has closed (its end
// of stream, or bytes it sent unasked, such as a TLS close alert, waiting on the socket) is
// dropped instead, so that a server's idle close is found before a request is written. One idle
// for longer than the idle limit is dropped at the next call to any origin, which the
// authentication's rhythm makes a few seconds away at most: no timer runs for them.
//
// The connections themselves stay with the io_context they were made on and are closed when it
// shuts down, before the services of their sockets and timers go; each `KeptConnections` sees
// only its own.
class KeptConnections {
 public:
  explicit KeptConnections(std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // The connection kept for `origin` on `executor`'s io_context, if one is still open.
  std::optional<AnyStream> take(const net::any_io_executor& executor, const std::string& origin);
  // Keeps `stream` for `origin`; when there are enough already, in place of the oldest.
  void keep(const std::string& origin, AnyStream stream);
  // How many are kept on `executor`'s io_context now.
  // The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
  std::size_t size(const net::any_io_executor& executor) const;

 private:
  const std::uint64_t id_;  // tells this one's connections from others' of the same io_context
  const std::chrono::milliseconds idle_limit_;
};

// Whether the server may still read a request on `stream`: no end of stream, error or unasked
// bytes are waiting on its socket. Does not block.
bool still_open(AnyStream& stream);

}  // namespace vendari::parts::network::transport
