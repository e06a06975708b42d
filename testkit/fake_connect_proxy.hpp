#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendari::testkit {

// What a client asked the proxy for.
struct ProxyRequest {
  std::string request_line;                  // "CONNECT 127.0.0.1:4431 HTTP/1.1"
  std::optional<std::string> authorization;  // the Proxy-Authorization value, when sent
};

// An HTTP proxy on 127.0.0.1 that opens CONNECT tunnels to loopback addresses only, on its own
// thread. It answers anything but CONNECT with 405, a tunnel elsewhere with 403, and, when it
// wants credentials, a request without the right Proxy-Authorization with 407.
class FakeConnectProxy {
 public:
  // `authorization`: the Proxy-Authorization value it insists on ("Basic ..."); none: it
  // takes every client.
  explicit FakeConnectProxy(std::optional<std::string> authorization = std::nullopt);
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;
  ~FakeConnectProxy();

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<ProxyRequest> requests() const;

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace vendari::testkit
