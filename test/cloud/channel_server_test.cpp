/*
 * Tests a fake channel server over plain and TLS WebSockets through the agent's own client. A test
 * opens connections by channel name and waits for each send, ping or read on one io_context, while
 * it scripts the server and reads its records by direct calls. What the client sends is recorded
 * some time later, so a test polls the records, or first reads an event that the server can only
 * have sent afterwards.
 */
#include "cloud/channel_server.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/cc/queue_connection.hpp"
#include "parts/runtime/clock.hpp"
#include "testkit/fake_channel_server.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::cloud {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using testkit::FakeChannelServer;
using testkit::run_task;
using testkit::wait_until;

// The channel servers, met by the agent's own WebSocket client.
class FakeChannelServerTest : public testing::TestWithParam<ChannelScheme> {
 protected:
  using ConnectionPtr = parts::cc::queue_connection::QueueConnectionPtr;
  using Event = parts::cc::queue_connection::QueueEvent;

  // The channel may carry a query, as in "program-log-channel-p2?token=t"; the server still files
  // its records under the bare name, "program-log-channel-p2".
  tl::expected<ConnectionPtr, std::string> open(const std::string& channel,
                                                std::chrono::milliseconds limit = 20s) {
    const boost::urls::url url = *boost::urls::parse_uri(server_.url(channel));
    return run_task(io_, parts::cc::queue_connection::open_queue_connection(
                             testkit::test_transport(), url, limit));
  }
  std::optional<Event> next_event(const ConnectionPtr& connection) {
    return run_task(io_, connection->next_event(clock_, 20s));
  }

  net::io_context io_;
  parts::runtime::SystemClock clock_;
  // The test's parameter is set before the fixture is constructed, so a member initializer may
  // read it.
  FakeChannelServer server_{GetParam()};
};

TEST_P(FakeChannelServerTest, KeepsEachChannelsTextsAndAnswersPings) {
  auto first = open("program-log-channel-p1");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = open("program-log-channel-p2?token=t");
  ASSERT_TRUE(second.has_value()) << second.error();
  // Sends and pings return an error that is false on success, hence EXPECT_FALSE.
  EXPECT_FALSE(run_task(io_, (*first)->send_text("one")));
  EXPECT_FALSE(run_task(io_, (*second)->send_text("two")));
  EXPECT_FALSE(run_task(io_, (*first)->send_text("three")));
  EXPECT_FALSE(run_task(io_, (*first)->ping()));
  // The pong must be the first event here, as nothing else has been sent to this channel.
  const auto pong = next_event(*first);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->kind, Event::Kind::Pong);

  server_.send_text("program-log-channel-p2", "to p2");
  const auto text = next_event(*second);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->kind, Event::Kind::Text);
  EXPECT_EQ(text->text, "to p2");

  ASSERT_TRUE(wait_until([&] { return server_.texts("program-log-channel-p1").size() == 2; }));
  EXPECT_THAT(server_.texts("program-log-channel-p1"), ElementsAre("one", "three"));
  const auto p1 = server_.record("program-log-channel-p1");
  EXPECT_EQ(p1.pings, 1u);
  EXPECT_EQ(p1.upgrades, 1u);
  EXPECT_EQ(p1.open_connections, 1u);
  // "two" was sent between "one" and "three", so a server that mixed up its channels would show it
  // in the wrong list.
  EXPECT_THAT(server_.texts("program-log-channel-p2"), ElementsAre("two"));
}

TEST_P(FakeChannelServerTest, AQuietChannelRecordsNothingYetSendsAndSeesTheHangUp) {
  server_.set_pings("quiet", ChannelPings::Ignore);
  auto connection = open("quiet");
  ASSERT_TRUE(connection.has_value()) << connection.error();
  // The client can't tell that its text is dropped: the send succeeds, and only the server's empty
  // record shows the loss.
  EXPECT_FALSE(run_task(io_, (*connection)->send_text("lost")));
  EXPECT_FALSE(run_task(io_, (*connection)->ping()));
  server_.send_text("quiet", "still talking");
  // A pong would come first: the server sent its text after the agent's ping had arrived, or
  // the ping reaches a server that only drops bytes.
  const auto event = next_event(*connection);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, Event::Kind::Text);
  EXPECT_EQ(event->text, "still talking");

  (*connection)->close();
  // The server notices the hang-up some time after close() returns, so the count is polled before
  // the final record is taken.
  EXPECT_TRUE(wait_until([&] { return server_.record("quiet").open_connections == 0; }));
  const auto quiet = server_.record("quiet");
  EXPECT_THAT(quiet.texts, IsEmpty());
  EXPECT_EQ(quiet.pings, 0u);
  EXPECT_EQ(quiet.upgrades, 1u);
}

TEST_P(FakeChannelServerTest, RefusesHangsAndDropsAsTold) {
  server_.set_upgrade("refused", ChannelUpgrade::Refuse);
  server_.set_upgrade("hanging", ChannelUpgrade::Hang);
  const auto refused = open("refused");
  ASSERT_FALSE(refused.has_value());
  // A hanging upgrade ends only by the client's limit; 200ms stands in for the default 20s to keep
  // the test short.
  const auto hanging = open("hanging", 200ms);
  ASSERT_FALSE(hanging.has_value());
  // Only completed upgrades count. The counts are unsigned, so a sum of zero means that both are
  // zero.
  EXPECT_EQ(server_.record("refused").upgrades + server_.record("hanging").upgrades, 0u);

  auto dropped = open("dropped");
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  server_.drop_connections("dropped");
  // Once the connection has been cut there is no event left to return, so the optional comes back
  // empty.
  EXPECT_FALSE(next_event(*dropped).has_value());
  EXPECT_TRUE(wait_until([&] { return server_.record("dropped").open_connections == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Schemes, FakeChannelServerTest,
                         testing::Values(ChannelScheme::Ws, ChannelScheme::Wss),
                         [](const testing::TestParamInfo<ChannelScheme>& row) {
                           // Becomes the end of the test's name, where only letters, digits and
                           // underscores may stand.
                           return row.param == ChannelScheme::Ws ? "Ws" : "Wss";
                         });

}  // namespace
}  // namespace vendari::cloud
