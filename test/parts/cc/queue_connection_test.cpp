#include "parts/cc/queue_connection.hpp"

#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/fake_channel_server.hpp"
#include "testkit/fake_connect_proxy.hpp"
#include "testkit/fake_queue_server.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"

namespace vendari::parts::cc::queue_connection {
namespace {

using testing::HasSubstr;

const auto* const trust_test_ca_environment =
    testing::AddGlobalTestEnvironment(new testkit::TrustTestCa);

class QueueConnectionTest : public testing::Test {
 protected:
  tl::expected<QueueConnectionPtr, std::string> open(
      const testkit::FakeQueueServer& server, std::string host = "127.0.0.1",
      const network::transport::Transport& transport = testkit::test_transport()) {
    const std::string url = "wss://" + host + ":" + std::to_string(server.port()) +
                            "/ws/v2/consumer/persistent/public/default/c/s?token=x";
    return testkit::run_task(io_, open_queue_connection(transport, *boost::urls::parse_uri(url),
                                                        std::chrono::seconds(5)));
  }

  // Waits for the next event, giving the peer time to answer.
  std::optional<QueueEvent> next(QueueConnection& connection) {
    return testkit::run_task(io_, connection.next_event(clock_, std::chrono::seconds(5)));
  }

  net::io_context io_;
  runtime::SystemClock clock_;
};

TEST_F(QueueConnectionTest, RefusesServersItCannotVerify) {
  testkit::FakeQueueServer wrong_host(testkit::TestPki::instance().wrong_host);
  testkit::FakeQueueServer untrusted(testkit::TestPki::instance().untrusted);
  for (const auto* server : {&wrong_host, &untrusted}) {
    const auto connection = open(*server);
    ASSERT_FALSE(connection);
    EXPECT_THAT(connection.error(), HasSubstr("certificate verify failed"));
    EXPECT_THAT(connection.error(), testing::Not(HasSubstr("token")));
    EXPECT_TRUE(server->connections().empty());
  }
}

TEST_F(QueueConnectionTest, ChecksTheNameItWasGiven) {
  testkit::FakeQueueServer server;
  // The certificate names localhost and 127.0.0.1; both are fine, by name and by address.
  ASSERT_TRUE(open(server, "localhost")) << open(server, "localhost").error();
  ASSERT_TRUE(open(server));
}

TEST_F(QueueConnectionTest, DeliversTextsAndPongsAndAnswersTheAgentsFrames) {
  testkit::FakeQueueServer server;
  auto connection = open(server);
  ASSERT_TRUE(connection) << connection.error();
  auto& link = **connection;

  server.push_binary("ignored");
  server.push_text("first");
  server.push_text(std::string(100000, 'y'));
  EXPECT_EQ(next(link)->text, "first");
  EXPECT_EQ(next(link)->text.size(), 100000u);

  EXPECT_EQ(testkit::run_task(io_, link.ping()), std::nullopt);
  EXPECT_EQ(next(link)->kind, QueueEvent::Kind::Pong);

  EXPECT_EQ(testkit::run_task(io_, link.send_text("ack")), std::nullopt);
  ASSERT_TRUE(testkit::wait_until([&] { return !server.received_texts().empty(); }));
  EXPECT_EQ(server.received_texts(), std::vector<std::string>{"ack"});
}

TEST_F(QueueConnectionTest, AnOversizedFrameEndsTheConnection) {
  testkit::FakeQueueServer server;
  auto connection = open(server);
  ASSERT_TRUE(connection) << connection.error();
  server.push_text(std::string(kMaxFrameBytes + 1, 'z'));
  EXPECT_EQ(next(**connection), std::nullopt);
  EXPECT_TRUE(testkit::run_task(io_, (*connection)->ping()).has_value());
}

// "queue:pr0xy" as the proxy's Basic credentials.
const std::string kProxyAuthorization = "Basic cXVldWU6cHIweHk=";

network::transport::Transport through(const testkit::FakeConnectProxy& proxy,
                                      std::string no_proxy = "") {
  return testkit::test_transport(
      {.https = network::proxy::parse_proxy_url("http://queue:pr0xy@127.0.0.1:" +
                                                std::to_string(proxy.port())),
       .bypass = network::proxy::parse_no_proxy(no_proxy)});
}

TEST_F(QueueConnectionTest, GoesThroughTheProxysTunnel) {
  testkit::FakeConnectProxy proxy(kProxyAuthorization);
  testkit::FakeQueueServer server;
  auto connection = open(server, "localhost", through(proxy));
  ASSERT_TRUE(connection) << connection.error();
  server.push_text("tunnelled");
  EXPECT_EQ(next(**connection)->text, "tunnelled");

  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request_line,
            "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1");
  EXPECT_EQ(asked[0].authorization, kProxyAuthorization);
  // The certificate is checked against the queue's name, not the proxy's.
  ASSERT_EQ(server.connections().size(), 1u);
}

TEST_F(QueueConnectionTest, NoProxyGoesStraightToTheQueue) {
  testkit::FakeConnectProxy proxy(kProxyAuthorization);
  testkit::FakeQueueServer server;
  auto connection = open(server, "127.0.0.1", through(proxy, "localhost,127.0.0.1"));
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(QueueConnectionTest, ARefusingProxyIsAnErrorWithoutTheCredentials) {
  testkit::FakeConnectProxy proxy("Basic c29tZW9uZTplbHNl");
  testkit::FakeQueueServer server;
  const auto connection = open(server, "127.0.0.1", through(proxy));
  ASSERT_FALSE(connection);
  EXPECT_THAT(connection.error(), HasSubstr("refused the tunnel with status 407"));
  EXPECT_THAT(connection.error(), testing::Not(HasSubstr("pr0xy")));
  EXPECT_THAT(connection.error(), testing::Not(HasSubstr("cXVldWU6cHIweHk")));
  EXPECT_TRUE(server.connections().empty());
}

TEST_F(QueueConnectionTest, NothingWithinTheLimitIsNoEvent) {
  testkit::FakeQueueServer server;
  server.set_pong_policy(testkit::PongPolicy::Never);
  auto connection = open(server);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(testkit::run_task(io_, (*connection)->ping()), std::nullopt);
  EXPECT_EQ(
      testkit::run_task(io_, (*connection)->next_event(clock_, std::chrono::milliseconds(50))),
      std::nullopt);
  // The connection is still usable after a timed-out wait.
  server.push_text("late");
  EXPECT_EQ(next(**connection)->text, "late");
}

// ws:// takes the same connection code as wss://, on TCP without TLS.
TEST_F(QueueConnectionTest, SpeaksPlainWebSocketForWsUrls) {
  testkit::FakeChannelServer peer(testkit::ChannelScheme::Ws);
  const std::string channel = "ws/v2/consumer/persistent/public/default/c/s";
  auto connection = testkit::run_task(
      io_, open_queue_connection(testkit::test_transport(),
                                 *boost::urls::parse_uri(peer.url(channel) + "?token=x"),
                                 std::chrono::seconds(5)));
  ASSERT_TRUE(connection) << connection.error();
  auto& link = **connection;

  peer.send_text(channel, "plain");
  EXPECT_EQ(next(link)->text, "plain");
  EXPECT_EQ(testkit::run_task(io_, link.ping()), std::nullopt);
  EXPECT_EQ(next(link)->kind, QueueEvent::Kind::Pong);
  EXPECT_EQ(testkit::run_task(io_, link.send_text("ack")), std::nullopt);
  EXPECT_TRUE(testkit::wait_until([&] { return !peer.texts(channel).empty(); }));
  EXPECT_EQ(peer.texts(channel), std::vector<std::string>{"ack"});
  link.close();
}

}  // namespace
}  // namespace vendari::parts::cc::queue_connection
