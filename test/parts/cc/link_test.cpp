#include "parts/cc/link.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/cc/online_check.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "testkit/cloud_fixture.hpp"
#include "testkit/fake_connect_proxy.hpp"
#include "testkit/fake_queue_server.hpp"
#include "testkit/queue_frames.hpp"
#include "testkit/shared_parts.hpp"

namespace vendari::parts::cc::link {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using json = nlohmann::json;
using testkit::frame;
using testkit::nested;

const auto* const trust_test_ca_environment =
    testing::AddGlobalTestEnvironment(new testkit::TrustTestCa);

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

// The whole link against a fake cloud and a fake queue on loopback, at the agent's own rhythms on
// a manual clock: the online check, the pinger, the connector and the receiver as they run in the
// agent.
//
// Time moves only while the system is at rest; otherwise a pong still on its way would count as
// lost. The agent's tasks and the queue server both run on the test's thread, so "at rest" is a
// round of polls in which neither runs anything: every task then waits on the clock, a lock or a
// socket with nothing to read. A write on loopback has reached the peer's socket when it returns
// (the queue server sends and acknowledges at once, so no frame waits in the kernel for a delayed
// acknowledgement), and the next poll sees that socket ready. What runs on other threads is waited
// for through what the agent shows of it: an authentication in flight (the API server, the
// blocking pool, the name resolver), or a connection attempt between the connector's
// "Reconnecting" and its outcome, which the link shows no other way.
class LinkTest : public testkit::CloudFixture {
 protected:
  static constexpr std::string_view kToken = "t0k en+/=";

  LinkTest() {
    settings_.paths.boot_dir = dir_.path() / "boot";
    settings_.architecture = "armv7";
    settings_.endpoints = {.api_base_url = cloud_.base_url(), .mq_base_url = queue_.base_url()};
    cloud_accepts();
    for (const std::string type : {"request:program-overview", "request:remove-program"}) {
      handlers_[type] = [this, type](json) -> net::awaitable<void> {
        handled_.push_back(type);
        co_return;
      };
    }
  }
  // The agent's tasks use this fixture's members: they end first.
  ~LinkTest() override { end_tasks(); }

  // The agent's own account of what happened, for any failure.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log_.lines()) std::cerr << line;
    }
  }

  void cloud_accepts() {
    cloud_.reply("POST", "/agent/authenticate",
                 testkit::HttpReply{.body = json{{"commandAndControlChannel",
                                                  {{"channel", "c2c-agent-7"}, {"token", kToken}}}}
                                                .dump()});
  }
  // As `cloud_accepts`, closing the connection after each answer.
  void cloud_accepts_and_closes() {
    cloud_.reply("POST", "/agent/authenticate",
                 testkit::HttpReply{.body = json{{"commandAndControlChannel",
                                                  {{"channel", "c2c-agent-7"}, {"token", kToken}}}}
                                                .dump(),
                                    .close_after_reply = true});
  }
  void cloud_refuses() {
    cloud_.reply("POST", "/agent/authenticate", testkit::HttpReply{.status = 503, .body = "{}"});
  }

  // `link_authenticate` stands in for the connector's own authentication when given.
  void start(Authenticator link_authenticate = {}) {
    Authenticator authenticate = [cloud_api = api()] {
      return online_check::authenticate_to_cloud(*cloud_api);
    };
    net::co_spawn(io_,
                  online_check::periodically_check_online_state(
                      clock_, settings_.timings.online_check_period, counted(authenticate), mode_,
                      [this] { ++went_online_; }),
                  net::detached);
    shared_.emplace(settings_, clock_, io_.get_executor(), pool_.get_executor());
    shared_->transport = transport_;
    shared_->api = api();
    shared_->connection_mode = mode_;
    start_maxq_worker_loop(
        net::make_strand(net::any_io_executor(io_.get_executor())),
        LinkContext{.shared = shared_->shared(),
                    .authenticate = counted(link_authenticate ? link_authenticate : authenticate),
                    .handlers = std::make_shared<const dispatch::RequestHandlers>(handlers_)});
  }

  // Lets the system come to rest, then moves the clock to the next deadline of a sleeper, until
  // `done` holds at rest; false when it did not within `steps` moves.
  bool pump_until(const std::function<bool()>& done, int steps = 1000) {
    for (int step = 0;; ++step) {
      if (!settle()) return false;
      if (done()) return true;
      if (step == steps) return false;
      clock_.advance_to_next_deadline();
    }
  }

  // Runs the agent and the queue server until neither has anything to do and nothing is in
  // flight on another thread. The real-time limit only turns a hang into a failure.
  bool settle() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      if (io_.stopped()) io_.restart();
      const std::size_t ran = io_.poll() + queue_.poll();
      if (ran != 0) continue;
      if (authentications_in_flight_ == 0 && !connector_connecting()) return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the agent did not come to rest";
    return false;
  }

  // `authenticate`, counted in `authentications_in_flight_` until it has its answer.
  Authenticator counted(Authenticator authenticate) {
    using Credentials = std::optional<online_check::ApiSocketCreds>;
    return [this, authenticate = std::move(authenticate)]() -> net::awaitable<Credentials> {
      ++authentications_in_flight_;
      ++authentications_;
      auto credentials = co_await authenticate();
      --authentications_in_flight_;
      co_return credentials;
    };
  }

  // Between the connector's "Reconnecting" and the outcome of that attempt.
  bool connector_connecting() const {
    std::size_t attempts = 0;
    std::size_t outcomes = 0;
    for (const auto& line : log_.lines()) {
      if (line.find("INFO: Reconnecting") != std::string::npos) ++attempts;
      for (const std::string_view outcome :
           {"ERROR: Cannot connect to API to open command and control link.",
            "INFO: Websocket connection created successfully",
            "ERROR: Could not create web socket connection"}) {
        if (line.find(outcome) != std::string::npos) ++outcomes;
      }
    }
    return attempts > outcomes;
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
  static std::string subscription_of(const testkit::QueueConnectionRecord& connection) {
    const auto path = connection.target.substr(0, connection.target.find('?'));
    return path.substr(path.rfind('/') + 1);
  }

  testkit::FakeQueueServer queue_{cloud::server_support::ServerThread::Caller};
  dispatch::RequestHandlers handlers_;
  std::vector<std::string> handled_;
  int went_online_ = 0;
  int authentications_in_flight_ = 0;
  int authentications_ = 0;  // calls of either authenticator
  cc_global::SharedConnectionMode mode_ =
      std::make_shared<runtime::AsyncMutex<cc_global::ConnectionMode>>(
          cc_global::ConnectionMode::Autonomous);
  std::optional<testkit::SharedParts> shared_;  // made by `start`
};

TEST_F(LinkTest, GoesOnlineThenConnectsWithTheConsumerUrl) {
  start();
  ASSERT_TRUE(pump_until([&] { return logged("created successfully"); }));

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
  EXPECT_EQ(went_online_, 1);

  const auto connections = queue_.connections();
  ASSERT_EQ(connections.size(), 1u);
  const auto& target = connections[0].target;
  EXPECT_EQ(
      target.substr(0, target.find('?')),
      "/ws/v2/consumer/persistent/public/default/c2c-agent-7/" + subscription_of(connections[0]));
  EXPECT_EQ(target.substr(target.find('?')),
            "?subscriptionType=Key_Shared&receiverQueueSize=50&token=t0k+en%2B%2F%3D");
  EXPECT_EQ(connections[0].headers.count("user-agent"), 0u);

  const auto auth = cloud_.requests().front();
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
  testkit::FakeConnectProxy proxy(authorization);
  const auto server = network::proxy::parse_proxy_url("http://agent:pr0xy-pa55@127.0.0.1:" +
                                                      std::to_string(proxy.port()));
  transport_ = testkit::test_transport({.https = server});
  start();
  ASSERT_TRUE(pump_until([&] { return logged("created successfully"); }));

  std::set<std::string> tunnels;
  for (const auto& request : proxy.requests()) {
    EXPECT_EQ(request.authorization, authorization) << request.request_line;
    tunnels.insert(request.request_line);
  }
  EXPECT_THAT(tunnels, testing::UnorderedElementsAre(
                           "CONNECT 127.0.0.1:" + std::to_string(cloud_.port()) + " HTTP/1.1",
                           "CONNECT 127.0.0.1:" + std::to_string(queue_.port()) + " HTTP/1.1"));
  EXPECT_EQ(queue_.connections().size(), 1u);
  for (const auto& line : log_.lines()) {
    EXPECT_THAT(line, testing::Not(HasSubstr("pa55")));
    EXPECT_THAT(line, testing::Not(HasSubstr(authorization.substr(6))));
  }
}

TEST_F(LinkTest, HandlesRequestsOneByOneAndAcknowledgesOnTheConnection) {
  // The connector holds the locks through its pause, so the receiver takes one event per pause,
  // and pongs queue behind these five texts: at pings as frequent as pauses, the fourth ping
  // would drop the link before the texts are through. Pings come at a sixth of that rate here.
  settings_.timings.pinger_pause = 6 * settings_.timings.connector_pause;
  queue_.push_text(frame("m-1", R"({"type":"request:remove-program","data":{"programId":"p"}})"));
  queue_.push_text("{not an envelope");
  queue_.push_binary("\x01\x02");
  queue_.push_text(R"({"messageId":"m-2","payload":"e30"})");
  queue_.push_text(frame("m-3", R"({"type":"request:unknown"})"));
  queue_.push_text(frame("m-4", R"({"type":"request:program-overview"})"));
  start();

  ASSERT_TRUE(pump_until([&] { return queue_.received_texts().size() == 2; }));
  EXPECT_THAT(queue_.received_texts(), ElementsAre(R"({"ack":true,"messageId":"m-3"})",
                                                   R"({"ack":true,"messageId":"m-4"})"));
  EXPECT_THAT(handled_, ElementsAre("request:remove-program", "request:program-overview"));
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

  ASSERT_TRUE(pump_until([&] { return queue_.received_texts().size() == 2; }));
  EXPECT_THAT(queue_.received_texts(), ElementsAre(R"({"ack":true,"messageId":"m-1"})",
                                                   R"({"ack":true,"messageId":"m-3"})"));
  EXPECT_THAT(handled_, ElementsAre("request:program-overview"));
  EXPECT_EQ(count_logged("ERROR: Handling a request:stop-program request failed: engine gone"), 1u);
  EXPECT_EQ(count_logged("ERROR: A malformed message arrived: JSON nested deeper than 64 levels."),
            1u);
  EXPECT_EQ(queue_.connections().size(), 1u);
}

TEST_F(LinkTest, UnansweredPingsDropTheLinkAndTheNextUsesANewSubscription) {
  queue_.set_pong_policy(testkit::PongPolicy::Never);
  start();
  ASSERT_TRUE(pump_until([&] { return queue_.connections().size() >= 2; }));

  const auto lost = line_of("INFO: Maximum pings of 3 lost");
  EXPECT_LT(line_of("INFO: Reconnecting", lost), log_.lines().size());
  EXPECT_GE(queue_.pings_received(), 4u);
  const auto connections = queue_.connections();
  EXPECT_NE(subscription_of(connections[0]), subscription_of(connections[1]));
}

TEST_F(LinkTest, APongResetsTheCount) {
  queue_.set_pong_policy(testkit::PongPolicy::EveryOther);
  start();
  ASSERT_TRUE(pump_until([&] { return queue_.pings_received() >= 16; }));
  EXPECT_EQ(queue_.connections().size(), 1u);
  EXPECT_FALSE(logged("Maximum pings"));
}

TEST_F(LinkTest, ComesBackWhenTheServerHangsUpFallsSilentOrSendsTooMuch) {
  start();
  ASSERT_TRUE(pump_until([&] { return queue_.open_connections() == 1; }));

  queue_.drop_connections();
  ASSERT_TRUE(pump_until([&] { return queue_.connections().size() == 2; }));
  EXPECT_TRUE(logged("INFO: Could not send a ping: "));

  ASSERT_TRUE(pump_until([&] { return queue_.open_connections() == 1; }));
  queue_.go_silent();
  ASSERT_TRUE(pump_until([&] { return queue_.connections().size() == 3; }));
  EXPECT_TRUE(logged("INFO: Maximum pings of 3 lost"));

  ASSERT_TRUE(pump_until([&] { return queue_.open_connections() == 1; }));
  queue_.push_text(std::string(queue_connection::kMaxFrameBytes + 1, 'x'));
  ASSERT_TRUE(pump_until([&] { return queue_.connections().size() == 4; }));

  // The link works as before.
  queue_.push_text(frame("m-9", R"({"type":"request:program-overview"})"));
  ASSERT_TRUE(pump_until([&] { return !queue_.received_texts().empty(); }));
  EXPECT_THAT(queue_.received_texts(), ElementsAre(R"({"ack":true,"messageId":"m-9"})"));
}

TEST_F(LinkTest, AutonomousModeLeavesTheLinkOpenButIdle) {
  start();
  ASSERT_TRUE(pump_until([&] { return queue_.pings_received() >= 2; }));

  cloud_refuses();
  ASSERT_TRUE(pump_until([&] { return logged("to autonomous mode."); }));
  // Let a few more checks fail; only the first switch is logged.
  const auto asked = cloud_.requests().size();
  ASSERT_TRUE(pump_until([&] { return cloud_.requests().size() >= asked + 3; }));
  const auto pings = queue_.pings_received();
  queue_.push_text(frame("m-5", R"({"type":"request:program-overview"})"));
  ASSERT_TRUE(pump_until([&] { return cloud_.requests().size() >= asked + 6; }));
  EXPECT_EQ(count_logged("INFO: Transitioning from online mode to autonomous mode."), 1u);
  EXPECT_EQ(queue_.pings_received(), pings);
  EXPECT_TRUE(handled_.empty());
  EXPECT_EQ(queue_.open_connections(), 1u);
  EXPECT_EQ(queue_.connections().size(), 1u);
  EXPECT_EQ(line_of("INFO: Reconnecting", line_of("to autonomous mode.")), log_.lines().size());

  cloud_accepts();
  ASSERT_TRUE(pump_until([&] { return !handled_.empty(); }));
  EXPECT_EQ(count_logged("INFO: Transitioning from autonomous mode to online mode."), 2u);
  EXPECT_EQ(went_online_, 2);
  EXPECT_EQ(queue_.connections().size(), 1u);
}

// The agent keeps its connection to the cloud between authentications. A cloud that closes it
// (after every answer, or as idle just before the next check) costs a new connection, never an
// authentication that fails or goes twice, so the agent stays online.
TEST_F(LinkTest, StaysOnlineWhileTheCloudClosesItsConnections) {
  start();
  ASSERT_TRUE(pump_until([&] { return logged("created successfully"); }));
  const auto authentications = [&] {
    const auto requests = cloud_.requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.target == "/agent/authenticate";
    }));
  };
  cloud_accepts_and_closes();
  const int closing_from = authentications();
  ASSERT_TRUE(pump_until([&] { return authentications() >= closing_from + 4; }));

  cloud_accepts();
  const int idle_from = authentications();
  while (authentications() < idle_from + 4) {
    ASSERT_TRUE(settle());
    cloud_.close_idle_connections();
    clock_.advance_to_next_deadline();
  }
  ASSERT_TRUE(settle());

  EXPECT_EQ(count_logged("to autonomous mode"), 0u);
  EXPECT_EQ(went_online_, 1);
  EXPECT_EQ(authentications(), authentications_);
  EXPECT_EQ(queue_.connections().size(), 1u);
}

TEST_F(LinkTest, TheConnectorRetriesUntilItCanAuthenticate) {
  auto attempts = std::make_shared<int>(0);
  start([attempts]() -> net::awaitable<std::optional<online_check::ApiSocketCreds>> {
    if (++*attempts < 3) co_return std::nullopt;
    co_return online_check::ApiSocketCreds{.channel = "c2c-agent-7", .token = "t"};
  });
  ASSERT_TRUE(pump_until([&] { return queue_.open_connections() == 1; }));
  EXPECT_EQ(count_logged("ERROR: Cannot connect to API to open command and control link."), 2u);
  EXPECT_EQ(count_logged("INFO: Reconnecting"), 3u);
}

}  // namespace
}  // namespace vendari::parts::cc::link
