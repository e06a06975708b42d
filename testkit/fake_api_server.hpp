#pragma once
#include <cstdint>

#include "cloud/api_server.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::testkit {

using cloud::HttpExchange;
using cloud::HttpReply;

// The cloud's REST API for tests: HTTPS with the test CA's localhost certificate unless told
// otherwise.
class FakeApiServer : public cloud::ApiServer {
 public:
  explicit FakeApiServer(const ServerIdentity& identity = TestPki::instance().localhost,
                         std::uint16_t port = 0)
      : cloud::ApiServer(identity, port) {}
};

}  // namespace vendari::testkit
