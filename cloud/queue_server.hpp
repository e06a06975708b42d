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

enum class PongPolicy {
  Always,
  Never,
  EveryOther,  // answers the 2nd, 4th, ... ping of each connection
};

struct QueueConnectionRecord {
  std::string target;                          // the upgrade request's target, query included
  std::map<std::string, std::string> headers;  // names lower-cased; repeated fields joined by ", "
  bool open = false;                           // upgraded and not yet closed by either side
};

// The message queue's consumer endpoint: WebSocket over TLS on 127.0.0.1, on its own thread or
// on the test's (ServerThread::Caller, run by `poll`).
// It writes the frames itself rather than through a WebSocket library, so that a test can hold
// back pongs or let a connection fall silent, which a well-behaved server never does.
class QueueServer {
 public:
  // Port 0 takes any free port, which is what tests want.
  explicit QueueServer(const ServerIdentity& identity, std::uint16_t port = 0,
                       server_support::ServerThread thread = server_support::ServerThread::Own);
  QueueServer(const QueueServer&) = delete;
  QueueServer& operator=(const QueueServer&) = delete;
  // Drops every connection, whatever it is doing.
  ~QueueServer();

  // "wss://127.0.0.1:<port>/ws/v2/consumer/persistent/public/default", the base the agent
  // appends its topic path to. Upgrades are accepted on any target.
  std::string base_url() const;
  std::uint16_t port() const;
  // TLS handshakes completed so far.
  server_support::HandshakeCount handshakes() const;

  std::vector<QueueConnectionRecord> connections() const;  // every accepted upgrade, in order
  std::size_t open_connections() const;  // upgraded and not yet closed by either side

  void set_pong_policy(PongPolicy policy);          // for pings received from now on
  std::size_t pings_received() const;               // over all connections, silent ones included
  std::size_t pongs_received() const;               // over all connections
  std::vector<std::string> received_texts() const;  // text messages from clients, in order

  // Sends on the newest connection that is open and not silent. While there is none, frames
  // wait and go, in order, to the next connection that opens.
  void push_text(std::string frame);
  void push_binary(std::string frame);
  // The same, among the connections to one channel only: the second-last segment of the
  // upgrade target's path, as in ".../<channel>/<subscription>?...".
  void push_text_to(const std::string& channel, std::string frame);

  // Decides on each upgrade request from now on: 0 accepts it, any other value is the HTTP
  // status it is refused with.
  void check_upgrades(std::function<unsigned(const QueueConnectionRecord&)> check);

  // Makes every open connection a peer gone silent: nothing more is sent on it, pongs included,
  // and what the client sends is read but dropped (texts are not recorded, closes not answered),
  // except that pings are still counted. Reading on is what lets the server notice the client
  // hanging up. Connections opened later behave normally.
  void go_silent();
  // Closes every open connection at the TCP level: no close frame, no TLS close_notify.
  void drop_connections();
  // Answers upgrades from now on with this HTTP status and closes; 0 accepts them again.
  void refuse_upgrades(unsigned status);

  // With ServerThread::Caller: the server's work that is ready, done without blocking (the
  // requests above included, which wait for it); the number of handlers run, 0 at rest.
  std::size_t poll();

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace vendari::cloud
