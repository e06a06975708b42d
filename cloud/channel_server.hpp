#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/pki.hpp"
#include "cloud/server_support.hpp"

namespace vendari::cloud {

enum class ChannelScheme { Ws, Wss };

// How the server meets new connections on a channel.
enum class ChannelUpgrade {
  Accept,
  Refuse,  // answers the upgrade request with 403 and closes
  Hang,    // reads the upgrade request and never answers it, until the server goes
};

// How connections opened on a channel from now on treat what the agent sends.
enum class ChannelPings {
  Answer,  // reads every frame: texts are recorded, pings answered with pongs, closes answered
  Ignore,  // a peer gone quiet: reads and drops the bytes without looking at them, so no ping
           // is answered and nothing is recorded, but the agent's hang-up is still noticed
  Stall,   // a hung peer: reads nothing after the upgrade, so the agent's writes fill the
           // connection until they can go no further; only the server ends it
};

// What happened on one channel, over all its connections.
struct ChannelRecord {
  std::size_t upgrades = 0;          // upgrades accepted
  std::size_t open_connections = 0;  // upgraded, not yet closed by either side
  std::size_t pings = 0;             // pings seen on connections that answer them
  std::vector<std::string> texts;    // text messages received, in order
};

// The servers behind the cloud's log channels: WebSocket on 127.0.0.1, plain (ws://) or with the
// test CA's identity (wss://), on its own thread or on the test's (ServerThread::Caller, run by
// `poll`). Any number of channels, each a path of its own; connections to any path are accepted.
// It never pings the agent by itself.
class ChannelServer {
 public:
  // The identity serves wss://; a ws:// server does not use it.
  ChannelServer(ChannelScheme scheme, const ServerIdentity& identity,
                server_support::ServerThread thread = server_support::ServerThread::Own,
                std::uint16_t port = 0);
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;
  // Drops every connection, whatever it is doing.
  ~ChannelServer();

  // "ws://127.0.0.1:<port>/<channel>" or "wss://...": the channel's URL for a grant. The channel
  // is a path without its leading "/"; a query is not part of it.
  std::string url(const std::string& channel) const;
  std::uint16_t port() const;
  // TLS handshakes completed so far.
  server_support::HandshakeCount handshakes() const;

  // For connections to `channel` that start from now on.
  void set_upgrade(const std::string& channel, ChannelUpgrade how);
  void set_pings(const std::string& channel, ChannelPings how);

  ChannelRecord record(const std::string& channel) const;
  // The text messages of `channel` in order; shorthand for record(channel).texts.
  std::vector<std::string> texts(const std::string& channel) const;

  // A text message to the agent on the newest open connection of `channel` (one whose upgrade
  // is being answered takes it once open); dropped when there is none. Sent also on connections
  // that ignore what the agent sends.
  void send_text(const std::string& channel, std::string text);
  // The same for a binary message and for a ping with an empty payload.
  void send_binary(const std::string& channel, std::string data);
  void send_ping(const std::string& channel);
  // Closes every open connection of `channel` at the TCP level: no close frame, no TLS
  // close_notify.
  void drop_connections(const std::string& channel);

  // With ServerThread::Caller: the server's work that is ready, done without blocking (the
  // requests above included, which wait for it); the number of handlers run, 0 at rest.
  std::size_t poll();

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace vendari::cloud
