#include "channel_manager/manager.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "parts/log_positions.hpp"
#include "parts/text/encoding.hpp"
#include "testkit/fake_channel_server.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/manual_clock.hpp"
#include "testkit/run_task.hpp"
#include "testkit/scripted_grants.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::channel_manager::manager {
namespace {

using namespace std::chrono_literals;
using errors::ChannelProviderErrKind;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testkit::ChannelPings;
using testkit::ChannelScheme;
using testkit::ChannelUpgrade;
using testkit::ScriptedGrants;

// The manager against channel servers on loopback, at its own rhythms on a manual clock. Time
// moves only while the agent and the channel server (both polled on the test's thread) and the
// blocking pool are at rest, and only while something sleeps on the clock.
class ChannelManagerTest : public testing::Test {
 protected:
  explicit ChannelManagerTest(ChannelScheme scheme = ChannelScheme::Wss)
      : server_(scheme, testkit::TestPki::instance().localhost,
                cloud::server_support::ServerThread::Caller) {
    parts::logging::set_level(parts::constants::LogLevel::Debug);
  }
  ~ChannelManagerTest() override { parts::logging::set_level(parts::constants::LogLevel::Info); }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log_.lines()) std::cerr << line;
    }
  }

  WebSocketChannelManager& manager() {
    if (!manager_) {
      auto owned = std::make_unique<WebSocketChannelManager>(
          ChannelManagerContext{.channel_api = grants_,
                                .transport = testkit::test_transport(),
                                .clock = &clock_,
                                .positions_dir = positions_dir(),
                                .blocking = pool_.get_executor(),
                                .timings = timings_},
          io_.get_executor());
      manager_ = owned.get();
      shared_ = share(std::move(owned));
    }
    return *manager_;
  }
  // The same manager, behind the lock its users share.
  SharedChannelManager shared() {
    manager();
    return shared_;
  }

  ChannelGrant grant(const std::string& program_id, std::string path = "",
                     std::string type = "program-log-channel") {
    const std::string name = program_log_channel_name(program_id);
    return ChannelGrant{.url = server_.url(path.empty() ? name : path),
                        .channel_name = name,
                        .channel_type = {.type = std::move(type), .program_id = program_id}};
  }

  // Runs agent and server until `task` has ended, moving no time.
  template <class T>
  T run(net::awaitable<T> task) {
    const auto outcome = testkit::spawn_task(io_, std::move(task));
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!outcome->ended && std::chrono::steady_clock::now() < give_up) {
      if (poll() == 0) std::this_thread::yield();
    }
    if (!outcome->ended) throw std::runtime_error("the task did not end");
    return outcome->take();
  }

  std::size_t poll() {
    if (io_.stopped()) io_.restart();
    return io_.poll() + server_.poll();
  }
  // Runs agent and server until nothing is left to run, and waits for the file work given to the
  // blocking pool, whose completions then run here too; a held pool is not waited for.
  void settle() {
    for (;;) {
      while (poll() != 0) {
      }
      if (hold_) return;
      finish_blocking_work();
      if (poll() == 0) return;
    }
  }
  // The pool's one thread takes its jobs in order, but a job given through co_spawn hands its
  // result back only at a later turn of the pool: the wait goes round the queue three times.
  void finish_blocking_work() {
    std::promise<void> done;
    std::function<void(int)> round = [&](int rounds_left) {
      if (rounds_left == 0) {
        done.set_value();
        return;
      }
      net::post(pool_, [&round, rounds_left] { round(rounds_left - 1); });
    };
    round(3);
    done.get_future().wait();
  }
  // Keeps the pool's one thread busy until `release_pool`: file work given to it waits.
  void hold_pool() {
    hold_.emplace();
    net::post(pool_, [held = hold_->get_future().share()] { held.wait(); });
  }
  void release_pool() {
    hold_->set_value();
    hold_.reset();
  }

  // Settles, then moves the clock to the next sleeper's deadline, until `done` holds at rest;
  // false after `steps` moves or when it never comes to hold.
  bool pump_until(const std::function<bool()>& done, int steps = 5000) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (int step = 0; std::chrono::steady_clock::now() < give_up;) {
      settle();
      if (done()) return true;
      if (clock_.sleepers() == 0) {
        std::this_thread::yield();  // something happens on another thread first
        continue;
      }
      if (++step > steps) return false;
      clock_.advance_to_next_deadline();
    }
    return false;
  }

  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.line.find(text) != std::string::npos) out.push_back(record.line);
    }
    return out;
  }
  std::size_t count_logged(std::string_view text) const { return lines_with(text).size(); }

  bool flag() { return *run(flag_->lock()); }
  void set_flag(bool value) { *run(flag_->lock()) = value; }
  // Whether the program's channel is open. The map may be held by a sweep waiting on the clock,
  // so time moves until the answer comes.
  bool has(const std::string& program_id) {
    const auto outcome =
        testkit::spawn_task(io_, manager().has_channel(program_log_channel_name(program_id)));
    EXPECT_TRUE(pump_until([&] { return outcome->ended; }));
    return outcome->ended && outcome->take();
  }

  std::filesystem::path positions_dir() const { return dir_.path() / "log_positions"; }
  bool frozen(const std::string& program_id) const {
    const auto positions = parts::log_positions::LogPositions::load(positions_dir(), program_id);
    return positions && positions->refresh_tailing;
  }

  testkit::LogCapture log_;
  testkit::TempDir dir_;
  testkit::ManualClock clock_;
  testkit::FakeChannelServer server_;
  std::shared_ptr<ScriptedGrants> grants_ = std::make_shared<ScriptedGrants>();
  runtime::SharedFlag flag_ = std::make_shared<runtime::AsyncMutex<bool>>(true);
  parts::settings::Timings timings_;
  // Last, so that its tasks and connections go first.
  net::io_context io_;
  net::thread_pool pool_{1};
  std::optional<std::promise<void>> hold_;  // gone first: a held pool is let go
  SharedChannelManager shared_;             // holds the manager
  WebSocketChannelManager* manager_ = nullptr;
};

TEST_F(ChannelManagerTest, ARefreshOpensOnlyNewNamesAndAFailedGrantStopsNoOther) {
  grants_->answer = {{grant("p1"), grant("p2", "", "Program-Log-Channel"), grant("p3")}};
  const auto first = run(manager().update_managed_channels(flag_));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), (ChannelProviderErr{ChannelProviderErrKind::UnknownWebSocketTypeReturned,
                                               "Program-Log-Channel"}));
  EXPECT_TRUE(has("p1"));
  EXPECT_FALSE(has("p2"));
  EXPECT_TRUE(has("p3"));
  EXPECT_FALSE(flag());
  EXPECT_THAT(
      lines_with("discovered"),
      ElementsAre(EndsWith("INFO: New channel with name program-log-channel-p1 discovered. "
                           "Adding to managed list.\n"),
                  EndsWith("name program-log-channel-p2 discovered. Adding to managed list.\n"),
                  EndsWith("name program-log-channel-p3 discovered. Adding to managed list.\n")));

  // An open channel stays as it is, whatever its grant says now.
  set_flag(true);
  grants_->answer = {{grant("p1", "elsewhere")}};
  EXPECT_TRUE(run(manager().update_managed_channels(flag_)).has_value());
  EXPECT_TRUE(flag());
  EXPECT_EQ(server_.record("program-log-channel-p1").upgrades, 1u);
  EXPECT_EQ(server_.record("elsewhere").upgrades, 0u);

  grants_->answer = std::nullopt;
  EXPECT_EQ(run(manager().update_managed_channels(flag_)).error(),
            (ChannelProviderErr{ChannelProviderErrKind::NoGrants, "No channel grants found."}));
}

TEST_F(ChannelManagerTest, ChannelsThatRefuseOrHangDoNotKeepTheNextFromOpening) {
  timings_.channel_open_limit = 300ms;  // real time: the hanging upgrade runs into it
  server_.set_upgrade("refusing", ChannelUpgrade::Refuse);
  server_.set_upgrade("hanging", ChannelUpgrade::Hang);
  grants_->answer = {{grant("p1", "refusing"), grant("p2", "hanging"), grant("p3")}};
  const auto initialized = run(manager().initialize(flag_));
  ASSERT_FALSE(initialized.has_value());
  EXPECT_EQ(initialized.error().kind, ChannelProviderErrKind::WebSocketConnErr);
  EXPECT_FALSE(has("p1"));
  EXPECT_FALSE(has("p2"));
  EXPECT_TRUE(has("p3"));
  EXPECT_EQ(server_.record("program-log-channel-p3").open_connections, 1u);
  EXPECT_FALSE(flag());
}

TEST_F(ChannelManagerTest, AFailedFirstFetchStillStartsTheTasksAndTheGrantsComeLater) {
  grants_->answer = std::nullopt;
  EXPECT_EQ(run(manager().initialize(flag_)).error(),
            (ChannelProviderErr{ChannelProviderErrKind::NoGrants, "No channel grants found."}));
  EXPECT_TRUE(flag());
  ASSERT_TRUE(pump_until([&] {
    return count_logged(
               "Failed to update managed channels: No channel grants: No channel grants "
               "found.") > 0;
  }));

  grants_->answer = {{grant("p1")}};
  const auto asked = clock_.steady_now();
  const std::string discovered = "New channel with name program-log-channel-p1 discovered.";
  ASSERT_TRUE(pump_until([&] { return count_logged(discovered) == 1; }));
  EXPECT_LE(clock_.steady_now() - asked, timings_.channel_refresh_period);
  ASSERT_TRUE(pump_until([&] { return server_.record("program-log-channel-p1").upgrades == 1; }));
  EXPECT_TRUE(has("p1"));
  EXPECT_FALSE(flag());
  EXPECT_EQ(count_logged(discovered), 1u);
}

TEST_F(ChannelManagerTest, ASilentChannelFreezesItsPositionThenGoesAndComesBackAsNew) {
  const std::string name = program_log_channel_name("p7");
  server_.set_pings(name, ChannelPings::Ignore);
  grants_->answer = {{grant("p7")}};
  const auto start = clock_.steady_now();
  ASSERT_TRUE(run(manager().initialize(flag_)).has_value());

  ASSERT_TRUE(pump_until([&] { return count_logged("Instructed to re-position") == 1; }));
  EXPECT_TRUE(frozen("p7"));
  const std::string removal =
      "Channel '" + name + "' failed to respond after 3 pings. Removing it.";
  ASSERT_TRUE(pump_until([&] { return count_logged(removal) == 1; }));
  // Four sweeps three seconds apart, two of them followed by the two-second pause; only the
  // message sweeps' reads come on top.
  const auto elapsed = clock_.steady_now() - start;
  EXPECT_GE(elapsed, 16s);
  EXPECT_LT(elapsed, 17s);

  std::vector<std::string> sweep;
  for (const auto& line : log_.lines()) {
    for (const std::string_view text :
         {"Pinging program channels.", "Instructed to", "failed to"}) {
      if (line.find(text) != std::string::npos) sweep.push_back(line.substr(line.find("DEBUG: ")));
    }
  }
  const std::string pinging = "DEBUG: Pinging program channels.\n";
  const std::string instructed = "DEBUG: Instructed to re-position the logs for program_id p7\n";
  EXPECT_THAT(sweep, ElementsAre(pinging, pinging, instructed, pinging, instructed, pinging,
                                 "DEBUG: " + removal + "\n", pinging));
  const auto tables = lines_with("DEBUG: \n+");
  ASSERT_GE(tables.size(), 4u);
  EXPECT_THAT(tables[0], EndsWith("DEBUG: \n"
                                  "+------------------------+-----------------+\n"
                                  "| Channel                | Pings in flight |\n"
                                  "+------------------------+-----------------+\n"
                                  "| program-log-channel-p7 | 0               |\n"
                                  "+------------------------+-----------------+\n"));
  EXPECT_THAT(tables[3], HasSubstr("| program-log-channel-p7 | 3               |"));
  EXPECT_TRUE(frozen("p7"));

  // Still granted: the next refresh opens it again, as a new channel.
  set_flag(true);
  ASSERT_TRUE(pump_until([&] { return server_.record(name).upgrades == 2; }));
  EXPECT_TRUE(has("p7"));
  EXPECT_FALSE(flag());
  EXPECT_EQ(count_logged("New channel with name " + name + " discovered."), 1u);
}

TEST_F(ChannelManagerTest, ATextFromTheCloudUnfreezesThePositionWhateverItSays) {
  const std::string name = program_log_channel_name("p7");
  server_.set_pings(name, ChannelPings::Ignore);
  grants_->answer = {{grant("p7")}};
  ASSERT_TRUE(run(manager().initialize(flag_)).has_value());
  ASSERT_TRUE(pump_until([&] { return count_logged("Instructed to re-position") == 1; }));
  ASSERT_TRUE(frozen("p7"));

  server_.send_text(name, "not an acknowledgement");
  ASSERT_TRUE(pump_until([&] { return !frozen("p7"); }));
  // The frame counted as an answer: the next sweep finds no ping in flight.
  const std::size_t tables = lines_with("DEBUG: \n+").size();
  ASSERT_TRUE(pump_until([&] { return lines_with("DEBUG: \n+").size() > tables; }));
  EXPECT_THAT(lines_with("DEBUG: \n+").back(), HasSubstr("| " + name + " | 0 "));
  EXPECT_EQ(count_logged("Instructed to re-position"), 1u);

  // Every save replaces the file; a text that changes nothing leaves it as it is.
  const auto file = positions_dir() / "p7.json";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  server_.send_text(name, "another");
  const std::size_t more_tables = lines_with("DEBUG: \n+").size();
  ASSERT_TRUE(pump_until([&] { return lines_with("DEBUG: \n+").size() > more_tables; }));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(frozen("p7"));
}

TEST_F(ChannelManagerTest, AChannelThatAnswersEveryPingIsNeverLate) {
  grants_->answer = {{grant("p1")}};
  ASSERT_TRUE(run(manager().initialize(flag_)).has_value());
  ASSERT_TRUE(
      pump_until([&] { return server_.record(program_log_channel_name("p1")).pings == 6; }));
  EXPECT_EQ(count_logged("Instructed to"), 0u);
  EXPECT_EQ(count_logged("failed to respond"), 0u);
  for (const auto& table : lines_with("DEBUG: \n+")) {
    EXPECT_THAT(table, HasSubstr("| program-log-channel-p1 | 0 "));
  }
  EXPECT_TRUE(has("p1"));
}

TEST_F(ChannelManagerTest, FramesOtherThanTextsAndPongsAreLoggedAsUnsupported) {
  const std::string name = program_log_channel_name("p1");
  grants_->answer = {{grant("p1")}};
  ASSERT_TRUE(run(manager().initialize(flag_)).has_value());
  server_.send_binary(name, "\x01\x02");
  server_.send_ping(name);
  const std::string unsupported =
      "DEBUG: Unsupported message type received on channel " + name + ".\n";
  ASSERT_TRUE(pump_until([&] { return count_logged("Unsupported message type") == 2; }));
  EXPECT_THAT(lines_with("Unsupported"), ElementsAre(EndsWith(unsupported), EndsWith(unsupported)));
  EXPECT_FALSE(frozen("p1"));
}

TEST_F(ChannelManagerTest, AChannelWhosePingCannotBeWrittenGoesWithoutALine) {
  grants_->answer = {{grant("p1")}};
  ASSERT_TRUE(run(manager().initialize(flag_)).has_value());
  grants_->answer = std::vector<ChannelGrant>{};  // no longer granted: nothing brings it back
  server_.drop_connections(program_log_channel_name("p1"));
  ASSERT_TRUE(pump_until([&] { return !has("p1"); }));
  EXPECT_EQ(count_logged("failed to respond"), 0u);
  EXPECT_EQ(count_logged("Instructed to"), 0u);
}

TEST_F(ChannelManagerTest, ANameGrantedTwiceKeepsTheLaterChannel) {
  grants_->answer = {{grant("p1", "first"), grant("p1", "second")}};
  ASSERT_TRUE(run(manager().initialize(flag_)).has_value());
  ASSERT_TRUE(pump_until([&] { return server_.record("first").open_connections == 0; }));
  EXPECT_EQ(server_.record("second").open_connections, 1u);
  ASSERT_TRUE(run(manager().send_program_log("p1", "line", "2024-06-10T14:00:00Z")).has_value());
  ASSERT_TRUE(pump_until([&] { return server_.texts("second").size() == 1; }));
  EXPECT_THAT(server_.texts("first"), IsEmpty());
}

TEST_F(ChannelManagerTest, ABatchGoesInChunksOfAHundredToTheProgramsFirstChannel) {
  set_flag(true);
  ASSERT_TRUE(run(manager().add_managed_channel(grant("p1", "a-first"), flag_)).has_value());
  EXPECT_FALSE(flag());
  auto second = grant("p1", "b-second");
  second.channel_name = "program-log-channel-p1-again";
  ASSERT_TRUE(run(manager().add_managed_channel(second, flag_)).has_value());

  std::vector<std::string> messages;
  for (int i = 0; i < 230; ++i) messages.push_back("m" + std::to_string(i));
  const auto sent = testkit::spawn_task(io_, manager().send_program_batch_logs("p1", messages));
  for (const std::size_t expected : {100u, 200u, 230u}) {
    settle();
    ASSERT_EQ(server_.texts("a-first").size(), expected);
    ASSERT_FALSE(sent->ended);
    clock_.advance(timings_.channel_chunk_pause);
  }
  settle();
  ASSERT_TRUE(sent->ended);
  EXPECT_TRUE(sent->take().has_value());
  EXPECT_EQ(server_.texts("a-first"), messages);
  EXPECT_THAT(server_.texts("b-second"), IsEmpty());
  EXPECT_THAT(lines_with("logs for batching"),
              ElementsAre(EndsWith("DEBUG: Sent 230 logs for batching.\n")));

  EXPECT_EQ(run(manager().send_program_batch_logs("p2", {"x"})).error(),
            (ChannelProviderErr{ChannelProviderErrKind::NoChannelFound, "p2"}));
}

TEST_F(ChannelManagerTest, AChannelClosedUnderASendFailsIt) {
  ASSERT_TRUE(run(manager().add_managed_channel(grant("p1"), flag_)).has_value());
  server_.drop_connections(program_log_channel_name("p1"));
  settle();
  const auto batch = run(manager().send_program_batch_logs("p1", {"a", "b"}));
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().kind, ChannelProviderErrKind::CannotSendMsgErr);
  EXPECT_THAT(lines_with("logs for batching"),
              ElementsAre(EndsWith("DEBUG: Sent 2 logs for batching.\n")));

  const auto line = run(manager().send_program_log("p1", "text", "1970-01-01T00:02:00Z"));
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().kind, ChannelProviderErrKind::CannotSendMsgErr);
  // The line failed: the position goes back to a minute before it.
  const auto positions = parts::log_positions::LogPositions::load(positions_dir(), "p1");
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ(positions->get_timestamp("p1"), "60000000");
}

TEST_F(ChannelManagerTest, ALineForAProgramWithoutChannelMovesItsPositionBack) {
  const auto sent = run(manager().send_program_log("p2", "text", "1970-01-01T00:02:00Z"));
  EXPECT_EQ(sent.error(), (ChannelProviderErr{ChannelProviderErrKind::NoChannelFound, "p2"}));
  const auto positions = parts::log_positions::LogPositions::load(positions_dir(), "p2");
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ(positions->get_timestamp("p2"), "60000000");
}

// The position files are written on the blocking pool, never on the thread that runs the
// channels: while the pool is busy, each write waits for it, and so does what comes after it.
TEST_F(ChannelManagerTest, ALineWithoutChannelMovesItsPositionOnTheBlockingPool) {
  hold_pool();
  const auto sent =
      testkit::spawn_task(io_, manager().send_program_log("p2", "text", "1970-01-01T00:02:00Z"));
  settle();
  EXPECT_FALSE(sent->ended);
  EXPECT_FALSE(std::filesystem::exists(positions_dir() / "p2.json"));

  release_pool();
  ASSERT_TRUE(pump_until([&] { return sent->ended; }));
  EXPECT_EQ(sent->take().error(),
            (ChannelProviderErr{ChannelProviderErrKind::NoChannelFound, "p2"}));
  const auto positions = parts::log_positions::LogPositions::load(positions_dir(), "p2");
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ(positions->get_timestamp("p2"), "60000000");
}

TEST_F(ChannelManagerTest, FreezingAndUnfreezingWaitForTheBlockingPool) {
  const std::string name = program_log_channel_name("p7");
  server_.set_pings(name, ChannelPings::Ignore);
  grants_->answer = {{grant("p7")}};
  ASSERT_TRUE(run(manager().initialize(flag_)).has_value());

  // The second sweep finds the first ping unanswered: its freeze waits for the pool.
  hold_pool();
  ASSERT_TRUE(pump_until([&] { return lines_with("DEBUG: \n+").size() == 2; }));
  EXPECT_FALSE(frozen("p7"));
  EXPECT_EQ(count_logged("Instructed to re-position"), 0u);
  release_pool();
  ASSERT_TRUE(pump_until([&] { return count_logged("Instructed to re-position") == 1; }));
  EXPECT_TRUE(frozen("p7"));

  // The text answers the pings at once (the next table shows none in flight); the unfreeze waits
  // for the pool.
  hold_pool();
  const std::size_t tables = lines_with("DEBUG: \n+").size();
  server_.send_text(name, "ack");
  ASSERT_TRUE(pump_until([&] {
    const auto now = lines_with("DEBUG: \n+");
    return now.size() > tables && now.back().find("| " + name + " | 0 ") != std::string::npos;
  }));
  EXPECT_TRUE(frozen("p7"));
  release_pool();
  ASSERT_TRUE(pump_until([&] { return !frozen("p7"); }));
}

// A channel whose peer stops reading must hold nobody up for longer than the write limit: not
// the keep-alive, not the other channels, not whoever waits for the shared manager (a
// deployment, and with it command and control).
class StalledChannel : public ChannelManagerTest {
 protected:
  // Plain ws://, so that filling the connection costs no encryption.
  StalledChannel() : ChannelManagerTest(ChannelScheme::Ws) {
    timings_.channel_write_limit = 3s;  // real time: the stalled write runs into it
  }
};

TEST_F(StalledChannel, IsClosedAtTheWriteLimitWhileTheOthersGoOn) {
  const std::string stalled = program_log_channel_name("p1");
  const std::string healthy = program_log_channel_name("p2");
  server_.set_pings(stalled, ChannelPings::Stall);
  grants_->answer = {{grant("p1"), grant("p2")}};
  ASSERT_TRUE(run(manager().initialize(flag_)).has_value());
  const auto shared = this->shared();

  // More than the sockets of both ends hold: the batch's write stops once they are full.
  std::vector<std::string> big(100, std::string(256 * 1024, 'x'));
  auto send_big = [](SharedChannelManager channels,
                     std::vector<std::string> messages) -> net::awaitable<ChannelResult> {
    auto locked = co_await channels->lock();
    std::string program = "p1";
    co_return co_await (*locked)->send_program_batch_logs(std::move(program), std::move(messages));
  };
  const auto batch = testkit::spawn_task(io_, send_big(shared, std::move(big)));
  // The keep-alive finds the channel busy and goes on to the next instead of waiting for it, and
  // the map answers meanwhile.
  ASSERT_TRUE(pump_until([&] { return server_.record(healthy).pings > 0; }));
  ASSERT_FALSE(batch->ended);
  EXPECT_TRUE(has("p2"));
  EXPECT_THAT(lines_with("is busy writing"),
              ElementsAre(EndsWith("DEBUG: Channel '" + stalled +
                                   "' is busy writing; its ping counts as unanswered.\n")));

  // A deployment's refresh, behind the shared manager, gets its turn once the write gives up.
  auto refresh = [](SharedChannelManager channels,
                    runtime::SharedFlag flag) -> net::awaitable<ChannelResult> {
    auto locked = co_await channels->lock();
    co_return co_await (*locked)->update_managed_channels(std::move(flag));
  };
  EXPECT_TRUE(run(refresh(shared, flag_)).has_value());
  ASSERT_TRUE(batch->ended);
  const auto failed = batch->take();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (ChannelProviderErr{ChannelProviderErrKind::CannotSendMsgErr,
                                                "the peer took no write within 3000 ms"}));
  EXPECT_THAT(lines_with("ended:"),
              ElementsAre(EndsWith("INFO: Channel '" + stalled +
                                   "' ended: the peer took no write within 3000 ms\n")));

  // The healthy channel carries on, and the stalled one goes at the next sweep.
  auto send_line = [](SharedChannelManager channels) -> net::awaitable<ChannelResult> {
    auto locked = co_await channels->lock();
    // Named first: see the note on temporaries in parts/net.hpp.
    std::string program = "p2";
    std::vector<std::string> messages{"still here"};
    co_return co_await (*locked)->send_program_batch_logs(std::move(program), std::move(messages));
  };
  const auto line = testkit::spawn_task(io_, send_line(shared));
  ASSERT_TRUE(pump_until([&] { return line->ended; }));
  EXPECT_TRUE(line->take().has_value());
  ASSERT_TRUE(pump_until([&] { return server_.texts(healthy).size() == 1; }));
  EXPECT_EQ(server_.texts(healthy)[0], "still here");
  grants_->answer = {{grant("p2")}};  // not granted again: nothing brings it back
  ASSERT_TRUE(pump_until([&] { return !has("p1"); }));
  EXPECT_TRUE(has("p2"));
}

class ChannelSchemes : public ChannelManagerTest,
                       public testing::WithParamInterface<ChannelScheme> {
 protected:
  ChannelSchemes() : ChannelManagerTest(GetParam()) {}
};

TEST_P(ChannelSchemes, ALineGoesAsOneMessageWithItsTimeInNanoseconds) {
  ASSERT_TRUE(run(manager().add_managed_channel(grant("p1"), flag_)).has_value());
  const std::string text = "say \"hi\"";
  ASSERT_TRUE(
      run(manager().send_program_log("p1", text, "2024-06-10T16:00:00.5+02:00")).has_value());
  const std::string name = program_log_channel_name("p1");
  ASSERT_TRUE(pump_until([&] { return server_.texts(name).size() == 1; }));
  const auto message = nlohmann::json::parse(server_.texts(name)[0]);
  ASSERT_EQ(message.size(), 1u);
  const auto inner = parts::text::encoding::decode_base64(message.at("payload").get<std::string>());
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, R"({"body":"say \"hi\"","createdAt":1718028000500000000})");
  EXPECT_THAT(lines_with("sent PROGRAM_LOG"),
              ElementsAre(EndsWith("DEBUG: sent PROGRAM_LOG: say \"hi\" with the timestamp: "
                                   "2024-06-10T16:00:00.5+02:00\n")));
}

INSTANTIATE_TEST_SUITE_P(Schemes, ChannelSchemes,
                         testing::Values(ChannelScheme::Ws, ChannelScheme::Wss),
                         [](const testing::TestParamInfo<ChannelScheme>& row) {
                           return row.param == ChannelScheme::Ws ? "Ws" : "Wss";
                         });

}  // namespace
}  // namespace vendari::channel_manager::manager
