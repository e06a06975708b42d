#pragma once

#include "cloud/channel_server.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::testkit {

using cloud::ChannelPings;
using cloud::ChannelRecord;
using cloud::ChannelScheme;
using cloud::ChannelUpgrade;

// The log channels' servers for tests: wss:// with the test CA's localhost certificate unless
// told otherwise.
class FakeChannelServer : public cloud::ChannelServer {
 public:
  explicit FakeChannelServer(
      ChannelScheme scheme = ChannelScheme::Wss,
      const ServerIdentity& identity = TestPki::instance().localhost,
      cloud::server_support::ServerThread thread = cloud::server_support::ServerThread::Own)
      : cloud::ChannelServer(scheme, identity, thread) {}
};

}  // namespace vendari::testkit
