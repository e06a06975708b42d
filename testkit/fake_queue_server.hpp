#pragma once
#include <cstdint>

#include "cloud/queue_server.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::testkit {

using cloud::PongPolicy;
using cloud::QueueConnectionRecord;

// The message queue's consumer endpoint for tests, with the test CA's localhost certificate
// unless told otherwise.
class FakeQueueServer : public cloud::QueueServer {
 public:
  explicit FakeQueueServer(
      const ServerIdentity& identity = TestPki::instance().localhost, std::uint16_t port = 0,
      cloud::server_support::ServerThread thread = cloud::server_support::ServerThread::Own)
      : cloud::QueueServer(identity, port, thread) {}
  explicit FakeQueueServer(cloud::server_support::ServerThread thread)
      : FakeQueueServer(TestPki::instance().localhost, 0, thread) {}
};

}  // namespace vendari::testkit
