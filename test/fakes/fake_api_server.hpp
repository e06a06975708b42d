#pragma once
#include <cstdint>

#include "cloud/api_server.hpp"
#include "fakes/test_pki.hpp"

namespace vendari::fakes {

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

}  // namespace vendari::fakes
