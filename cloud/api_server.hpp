#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/pki.hpp"
#include "cloud/server_support.hpp"

namespace vendari::cloud {

struct HttpExchange {
  std::string method;
  std::string target;                          // as sent, query included
  std::map<std::string, std::string> headers;  // names lower-cased; repeated fields joined by ", "
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  // Sent as given (a Location for a redirect, say); Content-Type is application/json unless set.
  std::vector<std::pair<std::string, std::string>> headers;
  bool close_without_reply = false;  // drop the connection once the request is read
  // Close the connection once the reply is written, announced with "Connection: close", as
  // servers that keep no connections do.
  bool close_after_reply = false;
  std::chrono::milliseconds delay{0};  // answer this late, to run into a client's time limit
};

using Responder = std::function<HttpReply(const HttpExchange&)>;

// An HTTP/1.1 server on 127.0.0.1 that answers what it is told to, on its own thread: the
// cloud's REST API as the agent meets it (HTTPS), and plain HTTP for the local cloud's control
// interface. Keeps connections alive and serves any number at once; a client that gives up
// during the TLS handshake affects no other.
class ApiServer {
 public:
  // With an identity the server speaks HTTPS, without one plain HTTP. Port 0 takes any free
  // port, which is what tests want.
  explicit ApiServer(std::optional<ServerIdentity> identity, std::uint16_t port = 0);
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;
  // Drops connections still open and replies still waiting.
  ~ApiServer();

  std::string base_url() const;  // "https://127.0.0.1:<port>" (or "http://...")
  std::uint16_t port() const;

  // How to answer `method` on exactly `target` (query included) from now on; replaces an earlier
  // answer for the same pair. `answer` runs on the server's thread.
  void on(std::string method, std::string target, Responder answer);
  void reply(std::string method, std::string target, HttpReply reply);
  // How to answer every request that no `on` names; without one, such requests are answered
  // with 404 and "{}".
  void otherwise(Responder answer);
  // Everything received, in order of arrival, up to the newest `keep` requests.
  std::vector<HttpExchange> requests() const;
  // A long-running server keeps only the newest requests (all of them by default).
  void keep_requests(std::size_t keep);

  // Connections accepted so far, and the TLS handshakes completed on them.
  std::size_t connections() const;
  server_support::HandshakeCount handshakes() const;
  // Closes every connection that waits for its next request now, as an idle limit running out
  // would; returns once they are closed.
  void close_idle_connections();

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace vendari::cloud
