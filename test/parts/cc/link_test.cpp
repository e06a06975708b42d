#include "parts/cc/link.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_api_server.hpp"
#include "fakes/fake_connect_proxy.hpp"
#include "fakes/fake_queue_server.hpp"
#include "parts/cc/online_check.hpp"
#include "parts/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/queue_frames.hpp"
#include "support/temp_dir.hpp"
#include "testkit/run_until.hpp"

namespace vendari::parts::cc::link {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using json = nlohmann::json;
using test_support::frame;
using test_support::nested;

const auto* const trust_test_ca_environment =
    testing::AddGlobalTestEnvironment(new fakes::TrustTestCa);

TEST(SubscriptionNameTest, TenLettersOrDigitsFreshEachTime) {
  std::set<std::string> names;
  std::set<char> characters;
  for (int i = 0; i < 10000; ++i) {
    const auto name = get_subscription_name();
    ASSERT_EQ(name.size(), 10u);
    for (const char c : name) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
      characters.insert(c);
    }
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 10000u);
  EXPECT_EQ(characters.size(), 62u) << "every letter and digit can be drawn";
}

TEST(ConsumerUrlTest, AppendsTheThreeParametersFormEncodedInOrder) {
  const auto url = consumer_url("wss://mq.example:8443/ws/v2/consumer/persistent/t/ns", "agent-7",
                                "AbC123xyZ0", "eyJ.a+b/c=d e~");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->buffer(),
            "wss://mq.example:8443/ws/v2/consumer/persistent/t/ns/agent-7/AbC123xyZ0"
            "?subscriptionType=Key_Shared&receiverQueueSize=50&token=eyJ.a%2Bb%2Fc%3Dd+e%7E");
  EXPECT_EQ(url->host(), "mq.example");
  EXPECT_EQ(url->port_number(), 8443);
}

TEST(ConsumerUrlTest, ChannelThatBreaksTheUrlIsAnError) {
  for (const std::string channel : {"bad channel", "50%zz", "a\nb"}) {
    EXPECT_FALSE(consumer_url("wss://mq.example", channel, "AbC123xyZ0", "t").has_value())
        << channel;
  }
  EXPECT_FALSE(consumer_url("not a url", "c", "AbC123xyZ0", "t").has_value());
}

// The whole link against a fake cloud and a fake queue on loopback, with the rhythms shortened:
// the online check, the pinger, the connector and the receiver as they run in the agent.
class LinkTest : public testing::Test {
 protected:
  static constexpr std::string_view kToken = "t0k en+/=";

  LinkTest() {
    dir_.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cr3t\n");
    settings_.paths.config_file = dir_.path() / "config/default.yml";
    settings_.paths.boot_dir = dir_.path() / "boot";
    settings_.architecture = "armv7";
    settings_.endpoints = {.api_base_url = api_.base_url(), .mq_base_url = queue_.base_url()};
    settings_.timings = {.authenticate_timeout = std::chrono::seconds(5),
                         .online_check_period = std::chrono::milliseconds(40),
                         // The connector holds the locks through its pause, so the receiver
                         // reads about once per pause. Pings here come at a sixth of that
                         // rate, so that the queued requests of one test do not hold back
                         // the pongs behind them until four pings went unanswered.
                         .pinger_pause = std::chrono::milliseconds(60),
                         .connector_pause = std::chrono::milliseconds(10),
                         .receiver_pause = std::chrono::milliseconds(2),
                         .receiver_read_limit = std::chrono::milliseconds(2),
                         .autonomous_recheck = std::chrono::milliseconds(5),
                         .link_handshake_limit = std::chrono::seconds(5)};
    cloud_accepts();
    for (const std::string type : {"request:program-overview", "request:remove-program"}) {
      handlers_[type] = [this, type](json) -> net::awaitable<void> {
        std::lock_guard lock(mutex_);
        handled_.push_back(type);
        co_return;
      };
    }
  }

  // The agent's own account of what happened, for any failure.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log_.lines()) std::cerr << line;
    }
  }

  void cloud_accepts() {
    api_.reply("POST", "/agent/authenticate",
               fakes::HttpReply{.body = json{{"commandAndControlChannel",
                                              {{"channel", "c2c-agent-7"}, {"token", kToken}}}}
                                            .dump()});
  }
  void cloud_refuses() {
    api_.reply("POST", "/agent/authenticate", fakes::HttpReply{.status = 503, .body = "{}"});
  }

  // `link_authenticate` stands in for the connector's own authentication when given.
  void start(Authenticator link_authenticate = {}) {
    cloud_api_ =
        std::make_shared<api::AgentApi>(settings_, runtime_.blocking_executor(), transport_);
    Authenticator authenticate = [api = cloud_api_] {
      return online_check::authenticate_to_cloud(*api);
    };
    net::co_spawn(runtime_.executor(),
                  online_check::periodically_check_online_state(
                      clock_, settings_.timings.online_check_period, authenticate, mode_,
                      [this] { ++went_online_; }),
                  net::detached);
    start_maxq_worker_loop(
        net::make_strand(runtime_.executor()),
        LinkContext{.endpoints = settings_.endpoints,
                    .timings = settings_.timings,
                    .transport = transport_,
                    .clock = &clock_,
                    .authenticate = link_authenticate ? link_authenticate : authenticate,
                    .connection_mode = mode_,
                    .handlers = std::make_shared<const dispatch::RequestHandlers>(handlers_)});
  }

  bool logged(std::string_view text) const { return count_logged(text) > 0; }
  std::size_t count_logged(std::string_view text) const {
    const auto lines = log_.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  // Index of the first line holding `text` at or after `from`, or the number of lines.
  std::size_t line_of(std::string_view text, std::size_t from = 0) const {
    const auto lines = log_.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
  }
  std::vector<std::string> handled() const {
    std::lock_guard lock(mutex_);
    return handled_;
  }
  static std::string subscription_of(const fakes::QueueConnectionRecord& connection) {
    const auto path = connection.target.substr(0, connection.target.find('?'));
    return path.substr(path.rfind('/') + 1);
  }

  test_support::LogCapture log_;
  test_support::TempDir dir_;
  fakes::FakeApiServer api_;
  fakes::FakeQueueServer queue_;
  settings::AgentSettings settings_;
  transport::Transport transport_ = fakes::test_transport();
  dispatch::RequestHandlers handlers_;
  mutable std::mutex mutex_;
  std::vector<std::string> handled_;
  std::atomic<int> went_online_{0};
  runtime::SystemClock clock_;
  std::shared_ptr<api::AgentApi> cloud_api_;
  cc_global::SharedConnectionMode mode_ =
      std::make_shared<runtime::AsyncMutex<cc_global::ConnectionMode>>(
          cc_global::ConnectionMode::Autonomous);
  // Last, so that the tasks stop before anything they use goes away.
  runtime::Runtime runtime_{2, 2};
};

TEST_F(LinkTest, GoesOnlineThenConnectsWithTheConsumerUrl) {
  start();
  ASSERT_TRUE(testkit::wait_until([&] { return logged("created successfully"); }));

  const auto online = line_of("INFO: Transitioning from autonomous mode to online mode.");
  const auto reconnecting = line_of("INFO: Reconnecting", online);
  const auto connecting =
      line_of("INFO: Connecting to command and control channel c2c-agent-7 at " + queue_.base_url(),
              reconnecting);
  const auto created = line_of("INFO: Websocket connection created successfully", connecting);
  EXPECT_LT(online, reconnecting);
  EXPECT_LT(reconnecting, connecting);
  EXPECT_LT(connecting, created);
  EXPECT_LT(created, log_.lines().size());
  EXPECT_EQ(went_online_.load(), 1);

  const auto connections = queue_.connections();
  ASSERT_EQ(connections.size(), 1u);
  const auto& target = connections[0].target;
  EXPECT_EQ(
      target.substr(0, target.find('?')),
      "/ws/v2/consumer/persistent/public/default/c2c-agent-7/" + subscription_of(connections[0]));
  EXPECT_EQ(target.substr(target.find('?')),
            "?subscriptionType=Key_Shared&receiverQueueSize=50&token=t0k+en%2B%2F%3D");
  EXPECT_EQ(connections[0].headers.count("user-agent"), 0u);

  const auto auth = api_.requests().front();
  EXPECT_EQ(auth.target, "/agent/authenticate");
  EXPECT_EQ(auth.headers.at("content-type"), "application/json");
  EXPECT_EQ(auth.headers.at("accept"), "application/json");
  EXPECT_EQ(auth.headers.count("agent-id") + auth.headers.count("agent-secret"), 0u);
  EXPECT_EQ(json::parse(auth.body).at("agentSecret"), "s3cr3t");

  for (const auto& line : log_.lines()) {
    EXPECT_THAT(line, testing::Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(line, testing::Not(HasSubstr("t0k")));
  }
}

TEST_F(LinkTest, AuthenticationAndTheLinkBothGoThroughTheProxy) {
  // "agent:pr0xy-pa55" as the proxy's Basic credentials.
  const std::string authorization = "Basic YWdlbnQ6cHIweHktcGE1NQ==";
  fakes::FakeConnectProxy proxy(authorization);
  const auto server =
      proxy::parse_proxy_url("http://agent:pr0xy-pa55@127.0.0.1:" + std::to_string(proxy.port()));
  transport_ = fakes::test_transport({.https = server});
  start();
  ASSERT_TRUE(testkit::wait_until([&] { return logged("created successfully"); }));

  std::set<std::string> tunnels;
  for (const auto& request : proxy.requests()) {
    EXPECT_EQ(request.authorization, authorization) << request.request_line;
    tunnels.insert(request.request_line);
  }
  EXPECT_THAT(tunnels, testing::UnorderedElementsAre(
                           "CONNECT 127.0.0.1:" + std::to_string(api_.port()) + " HTTP/1.1",
                           "CONNECT 127.0.0.1:" + std::to_string(queue_.port()) + " HTTP/1.1"));
  EXPECT_EQ(queue_.connections().size(), 1u);
  for (const auto& line : log_.lines()) {
    EXPECT_THAT(line, testing::Not(HasSubstr("pa55")));
    EXPECT_THAT(line, testing::Not(HasSubstr(authorization.substr(6))));
  }
}

TEST_F(LinkTest, HandlesRequestsOneByOneAndAcknowledgesOnTheConnection) {
  queue_.push_text(frame("m-1", R"({"type":"request:remove-program","data":{"programId":"p"}})"));
  queue_.push_text("{not an envelope");
  queue_.push_binary("\x01\x02");
  queue_.push_text(R"({"messageId":"m-2","payload":"e30"})");
  queue_.push_text(frame("m-3", R"({"type":"request:unknown"})"));
  queue_.push_text(frame("m-4", R"({"type":"request:program-overview"})"));
  start();

  ASSERT_TRUE(testkit::wait_until([&] { return queue_.received_texts().size() == 2; }));
  EXPECT_THAT(queue_.received_texts(), ElementsAre(R"({"ack":true,"messageId":"m-3"})",
                                                   R"({"ack":true,"messageId":"m-4"})"));
  EXPECT_THAT(handled(), ElementsAre("request:remove-program", "request:program-overview"));
  EXPECT_TRUE(logged("INFO: Unable to decode JSON"));
  EXPECT_TRUE(logged("INFO: Error: Message envelope base64 decode error: "));
  EXPECT_TRUE(logged("ERROR: A message with an unsupported type arrived."));
  EXPECT_EQ(queue_.connections().size(), 1u);
}

TEST_F(LinkTest, OneFailingOrHostileRequestDoesNotEndTheHandlingOfTheNext) {
  handlers_["request:stop-program"] = [](json) -> net::awaitable<void> {
    throw std::runtime_error("engine gone");
    co_return;
  };
  queue_.push_text(frame("m-1", R"({"type":"request:stop-program","data":{"programId":"p"}})"));
  queue_.push_text(frame("m-2", R"({"type":"deploy:advise","data":)" + nested(300'000) + "}"));
  queue_.push_text(frame("m-3", R"({"type":"request:program-overview"})"));
  start();

  ASSERT_TRUE(testkit::wait_until([&] { return queue_.received_texts().size() == 2; }));
  EXPECT_THAT(queue_.received_texts(), ElementsAre(R"({"ack":true,"messageId":"m-1"})",
                                                   R"({"ack":true,"messageId":"m-3"})"));
  EXPECT_THAT(handled(), ElementsAre("request:program-overview"));
  EXPECT_EQ(count_logged("ERROR: Handling a request:stop-program request failed: engine gone"), 1u);
  EXPECT_EQ(count_logged("ERROR: A malformed message arrived: JSON nested deeper than 64 levels."),
            1u);
  EXPECT_EQ(queue_.connections().size(), 1u);
}

TEST_F(LinkTest, UnansweredPingsDropTheLinkAndTheNextUsesANewSubscription) {
  queue_.set_pong_policy(fakes::PongPolicy::Never);
  start();
  ASSERT_TRUE(testkit::wait_until([&] { return queue_.connections().size() >= 2; }));

  const auto lost = line_of("INFO: Maximum pings of 3 lost");
  EXPECT_LT(line_of("INFO: Reconnecting", lost), log_.lines().size());
  EXPECT_GE(queue_.pings_received(), 4u);
  const auto connections = queue_.connections();
  EXPECT_NE(subscription_of(connections[0]), subscription_of(connections[1]));
}

TEST_F(LinkTest, APongResetsTheCount) {
  queue_.set_pong_policy(fakes::PongPolicy::EveryOther);
  start();
  ASSERT_TRUE(testkit::wait_until([&] { return queue_.pings_received() >= 16; }));
  EXPECT_EQ(queue_.connections().size(), 1u);
  EXPECT_FALSE(logged("Maximum pings"));
}

TEST_F(LinkTest, ComesBackWhenTheServerHangsUpFallsSilentOrSendsTooMuch) {
  start();
  ASSERT_TRUE(testkit::wait_until([&] { return queue_.open_connections() == 1; }));

  queue_.drop_connections();
  ASSERT_TRUE(testkit::wait_until([&] { return queue_.connections().size() == 2; }));
  EXPECT_TRUE(logged("INFO: Could not send a ping: "));

  ASSERT_TRUE(testkit::wait_until([&] { return queue_.open_connections() == 1; }));
  queue_.go_silent();
  ASSERT_TRUE(testkit::wait_until([&] { return queue_.connections().size() == 3; }));
  EXPECT_TRUE(logged("INFO: Maximum pings of 3 lost"));

  ASSERT_TRUE(testkit::wait_until([&] { return queue_.open_connections() == 1; }));
  queue_.push_text(std::string(queue_connection::kMaxFrameBytes + 1, 'x'));
  ASSERT_TRUE(testkit::wait_until([&] { return queue_.connections().size() == 4; }));

  // The link works as before.
  queue_.push_text(frame("m-9", R"({"type":"request:program-overview"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return !queue_.received_texts().empty(); }));
  EXPECT_THAT(queue_.received_texts(), ElementsAre(R"({"ack":true,"messageId":"m-9"})"));
}

TEST_F(LinkTest, AutonomousModeLeavesTheLinkOpenButIdle) {
  start();
  ASSERT_TRUE(testkit::wait_until([&] { return queue_.pings_received() >= 2; }));

  cloud_refuses();
  ASSERT_TRUE(testkit::wait_until([&] { return logged("to autonomous mode."); }));
  // Let a few more checks fail; only the first switch is logged.
  const auto asked = api_.requests().size();
  ASSERT_TRUE(testkit::wait_until([&] { return api_.requests().size() >= asked + 3; }));
  const auto pings = queue_.pings_received();
  queue_.push_text(frame("m-5", R"({"type":"request:program-overview"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return api_.requests().size() >= asked + 6; }));
  EXPECT_EQ(count_logged("INFO: Transitioning from online mode to autonomous mode."), 1u);
  EXPECT_EQ(queue_.pings_received(), pings);
  EXPECT_TRUE(handled().empty());
  EXPECT_EQ(queue_.open_connections(), 1u);
  EXPECT_EQ(queue_.connections().size(), 1u);
  EXPECT_EQ(line_of("INFO: Reconnecting", line_of("to autonomous mode.")), log_.lines().size());

  cloud_accepts();
  ASSERT_TRUE(testkit::wait_until([&] { return !handled().empty(); }));
  EXPECT_EQ(count_logged("INFO: Transitioning from autonomous mode to online mode."), 2u);
  EXPECT_EQ(went_online_.load(), 2);
  EXPECT_EQ(queue_.connections().size(), 1u);
}

TEST_F(LinkTest, TheConnectorRetriesUntilItCanAuthenticate) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  start([attempts]() -> net::awaitable<std::optional<online_check::ApiSocketCreds>> {
    if (++*attempts < 3) co_return std::nullopt;
    co_return online_check::ApiSocketCreds{.channel = "c2c-agent-7", .token = "t"};
  });
  ASSERT_TRUE(testkit::wait_until([&] { return queue_.open_connections() == 1; }));
  EXPECT_EQ(count_logged("ERROR: Cannot connect to API to open command and control link."), 2u);
  EXPECT_EQ(count_logged("INFO: Reconnecting"), 3u);
}

}  // namespace
}  // namespace vendari::parts::cc::link
