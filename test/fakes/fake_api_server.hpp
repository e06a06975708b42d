#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/test_pki.hpp"

namespace vendari::fakes {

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
  bool close_without_reply = false;    // drop the connection once the request is read
  std::chrono::milliseconds delay{0};  // answer this late, to run into a client's time limit
};

// The cloud's REST API as the agent meets it: HTTPS with HTTP/1.1 on 127.0.0.1, on its own
// thread. Keeps connections alive and serves any number at once; a client that gives up during
// the TLS handshake affects no other.
class FakeApiServer {
 public:
  // Port 0 takes any free port, which is what tests want.
  explicit FakeApiServer(const ServerIdentity& identity = TestPki::instance().localhost,
                         std::uint16_t port = 0);
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;
  // Drops connections still open and replies still waiting.
  ~FakeApiServer();

  std::string base_url() const;  // "https://127.0.0.1:<port>"
  std::uint16_t port() const;

  // How to answer `method` on exactly `target` (query included) from now on; replaces an earlier
  // answer for the same pair. `answer` runs on the server's thread.
  void on(std::string method, std::string target,
          std::function<HttpReply(const HttpExchange&)> answer);
  void reply(std::string method, std::string target, HttpReply reply);
  // Everything received, in order of arrival; requests nobody scripted were answered with 404
  // and "{}".
  std::vector<HttpExchange> requests() const;

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace vendari::fakes
