#include "parts/cc/program_logs.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parts/cc.hpp"
#include "parts/cc/logs_supervisor.hpp"
#include "parts/deploy/engine_api.hpp"
#include "parts/log_positions.hpp"
#include "parts/logging.hpp"
#include "parts/text/encoding.hpp"
#include "parts/text/rfc3339.hpp"
#include "testkit/agent_settings.hpp"
#include "testkit/fake_api_server.hpp"
#include "testkit/fake_channel_server.hpp"
#include "testkit/fake_engine.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/manual_clock.hpp"
#include "testkit/recording_channels.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"
#include "testkit/scripted_grants.hpp"
#include "testkit/shared_parts.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_engine.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::parts::cc::program_logs {
namespace {

using namespace std::chrono_literals;
using channel_manager::errors::ChannelProviderErr;
using channel_manager::errors::ChannelProviderErrKind;
using channel_manager::errors::ChannelResult;
using channel_manager::manager::ChannelManager;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testkit::run_until;

// ---- Tailing ----

// One log line as the cloud receives it.
struct Delivered {
  std::string body;
  std::optional<std::int64_t> created_at;  // nanoseconds since the Unix epoch
};

// Unwraps two layers: the outer JSON holds a base64 payload, and that payload is a second JSON
// text with body and createdAt. A payload that is not base64 records a failure and is then read as
// "{}", so the lookup of body throws instead of an empty optional being used. A null createdAt
// becomes nullopt; an absent one throws.
Delivered decode(const std::string& message) {
  const auto outer = nlohmann::json::parse(message);
  const auto inner_text = text::encoding::decode_base64(outer.at("payload").get<std::string>());
  EXPECT_TRUE(inner_text.has_value());
  const auto inner = nlohmann::json::parse(inner_text.value_or("{}"));
  Delivered line{.body = inner.at("body").get<std::string>(), .created_at = std::nullopt};
  if (!inner.at("createdAt").is_null()) line.created_at = inner.at("createdAt").get<std::int64_t>();
  return line;
}

// The number N of a "line N" body.
int number_of(const Delivered& line) {
  return std::stoi(line.body.substr(line.body.find(' ') + 1));
}

// Every message of the batches written, decoded.
std::vector<Delivered> delivered_by(const testkit::RecordingChannels& channels) {
  // Flattens the batches in the order they were written. The batch boundaries are lost here, so
  // tests about sizes or batch ends read batches() themselves.
  std::vector<Delivered> out;
  for (const auto& batch : channels.batches()) {
    for (const auto& message : batch) out.push_back(decode(message));
  }
  return out;
}

// The engine's own time stamps of a container's first `count` lines, in nanoseconds.
std::vector<std::int64_t> engine_times(const std::string& container, std::size_t count) {
  // Reads the log over a client of its own, so the expected times do not come from the tailing
  // under test.
  deploy::engine_client::SocketEngineClient engine(testkit::test_engine().socket);
  return testkit::run_task([&]() -> net::awaitable<std::vector<std::int64_t>> {
    std::vector<std::int64_t> times;
    auto stream = co_await deploy::engine_api::follow_logs(engine, container, 0);
    EXPECT_TRUE(stream.has_value());
    // Following a running container gives no natural end, so the count ends the loop. It also ends
    // on an error or at the end of the log and then returns fewer times, which is why callers
    // assert the size before they index.
    while (stream && times.size() < count) {
      auto item = co_await stream->next();
      if (!item || !*item) break;
      const std::string line((*item)->bytes);
      // The engine puts the time stamp and one blank before the text of the line, so everything up
      // to the first blank is the time.
      const auto instant = text::rfc3339::parse(line.substr(0, line.find(' ')));
      EXPECT_TRUE(instant.has_value()) << line;
      times.push_back(text::rfc3339::to_sys_nanoseconds(*instant)->time_since_epoch().count());
    }
    co_return times;
  }());
}

// Busybox scripts of the test containers; each ends at once on SIGTERM.
std::vector<std::string> script(const std::string& body) {
  // The trap comes first so that a stop during the body is obeyed too. The shell runs a trap only
  // after its current foreground command, so the short sleep in the closing loop bounds how long
  // SIGTERM waits. That loop keeps the container running once the body is done.
  return {"sh", "-c", "trap 'exit 0' TERM; " + body + "; while true; do sleep 0.05; done"};
}
// With at most 100 lines to a batch, 250 lines need at least three: two can be full and the
// remaining 50 have to go out without filling one.
const std::string kBurstOf250 = R"(i=1; while [ $i -le 250 ]; do echo "line $i"; i=$((i+1)); done)";
// Roughly fifty lines a second, numbered from 1 without gaps, so a number absent below the highest
// one received means a lost line.
const std::string kEndlessLines =
    R"(i=0; while true; do i=$((i+1)); echo "line $i"; sleep 0.02; done)";

// Tailing tasks on the real engine, with an in-process stand-in for the channels, the real
// clock and small timings.
class TailingTest : public testing::Test {
 protected:
  // Several tests look for DEBUG lines in the captured log. The level is set through a free
  // function and outlives the fixture, so the destructor puts it at Info for the tests that
  // follow.
  TailingTest() { logging::set_level(constants::LogLevel::Debug); }
  ~TailingTest() override { logging::set_level(constants::LogLevel::Info); }

  // What the tailing shares with the agent's other tasks: the real engine, the stand-in channels
  // (or `channels`), small timings.
  cc_global::Shared shared(std::optional<SharedChannelManager> channels = std::nullopt) {
    // The timings are written on each call, so a test that wants another batch_period_ has to set
    // it before it calls tail() or shared().
    auto& timings = parts_.settings.timings;
    timings.log_batch_period = batch_period_;
    timings.log_batch_pause = 1ms;
    timings.log_backtrack_pause = 1ms;
    timings.stopped_container_recheck = 20ms;
    parts_.settings.paths.programs_dir = dir_.path();  // the positions in log_positions/
    parts_.engine = []() -> std::unique_ptr<deploy::engine_client::EngineClient> {
      return std::make_unique<deploy::engine_client::SocketEngineClient>(
          testkit::test_engine().socket, std::chrono::seconds(120));
    };
    parts_.channels = channels.value_or(manager_);
    return parts_.shared();
  }

  // Keeps the sender beside the outcome, so that the object a test waits on is also the one
  // through which it asks the tailing to end.
  struct Task {
    runtime::WatchSender<bool> shutdown{false};
    std::shared_ptr<testkit::TaskOutcome<void>> outcome;
  };
  // Spawning does not wait for anything: the tailing makes its progress while run_until drives
  // io_, so each test follows this call with a condition to wait for.
  std::unique_ptr<Task> tail(const std::string& program_id) {
    auto task = std::make_unique<Task>();
    task->outcome = testkit::spawn_task(
        io_, run_tailing_task(program_id, task->shutdown.subscribe(), shared()));
    return task;
  }
  // The signal has its effect as io_ runs, so the context is driven until the task has ended, and
  // the outcome is taken after that. Once this returns without a failure the tailing writes no
  // more positions, and a test can read the file or start a second tailing on it.
  void stop(Task& task) {
    task.shutdown.send(true);
    ASSERT_TRUE(run_until(io_, [&] { return task.outcome->ended; }));
    task.outcome->take();
  }

  std::filesystem::path positions_dir() const { return dir_.path() / "log_positions"; }
  // When nothing can be loaded an empty record stands in, so a test may poll for a position before
  // the first one is saved and simply sees none.
  log_positions::LogPositions positions(const std::string& program_id) const {
    return log_positions::LogPositions::load(positions_dir(), program_id)
        .value_or(log_positions::LogPositions{});
  }
  // The position that delivering a line stamped `created_at` leaves: a minute before it.
  static std::string position_after(std::int64_t created_at) {
    // Nanoseconds become microseconds, then 60,000,000 microseconds come off. A line stamped
    // 1718020800500000000 gives 1718020800500000 and leaves the position "1718020740500000".
    return std::to_string(created_at / 1000 - 60'000'000);
  }
  // A set, because a resumed tailing begins a minute before the last delivered line and sends
  // lines again. Repeats merge here, so tests for lost lines look for gaps and not for an exact
  // count.
  std::set<int> numbers() const {
    std::set<int> out;
    for (const auto& line : delivered_by(*channels_)) out.insert(number_of(line));
    return out;
  }

  std::chrono::milliseconds batch_period_ = 100ms;
  testkit::TempDir dir_;
  net::io_context io_;
  net::thread_pool pool_{1};
  runtime::SystemClock clock_;
  // A plain pointer for the tests to look through; manager_ below takes ownership of the object.
  // It has to be declared before manager_, whose initializer uses it.
  testkit::RecordingChannels* channels_ =
      new testkit::RecordingChannels(testkit::RecordingChannels::Sends::Batches);
  SharedChannelManager manager_ =
      channel_manager::manager::share(std::unique_ptr<ChannelManager>(channels_));
  // Built from the clock and from the executors of io_ and pool_, so it is declared after them and
  // destroyed before them.
  testkit::SharedParts parts_{{}, clock_, io_.get_executor(), pool_.get_executor()};
  testkit::LogCapture log_;
};

// The parameter is the text of the position file to put in place before tailing; an empty one
// means that no file is written.
class TailingFromTheStart : public TailingTest, public testing::WithParamInterface<std::string> {};

// Without a usable position every line goes out once, in order, stamped with the engine's time;
// full batches hold 100 lines; the position ends a minute before the last line.
TEST_P(TailingFromTheStart, SendsEveryLineWithItsTimeInBatchesOfAtMostOneHundred) {
  // Long enough that a busy machine does not cut a full batch short by time.
  batch_period_ = 500ms;
  const auto name = testkit::unique_container_name("tail-burst");
  if (!GetParam().empty()) dir_.write("log_positions/" + name + ".json", GetParam());
  testkit::ScopedContainer container(name, script(kBurstOf250), true);
  channels_->open.insert(name);
  // Besides giving the expected stamps, this waits until the engine has all 250 lines. The tailing
  // therefore meets a finished burst and can fill its batches from it.
  const auto times = engine_times(name, 250);
  ASSERT_EQ(times.size(), 250u);

  auto task = tail(name);
  // Waits for at least 250 and then asserts exactly 250, so a line sent twice by then fails the
  // test instead of passing unnoticed.
  ASSERT_TRUE(run_until(io_, [&] { return delivered_by(*channels_).size() >= 250; }));
  const auto delivered = delivered_by(*channels_);
  ASSERT_EQ(delivered.size(), 250u);
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(delivered[i].body, "line " + std::to_string(i + 1) + "\n");
    EXPECT_EQ(delivered[i].created_at, times[i]);
  }
  // The exact split is left open, because the batch period can still cut a batch short. What must
  // hold is that no batch exceeds 100 lines and that the cap is reached at least once.
  std::vector<std::size_t> sizes;
  for (const auto& batch : channels_->batches()) sizes.push_back(batch.size());
  EXPECT_TRUE(std::ranges::all_of(sizes, [](std::size_t size) { return size <= 100; }));
  EXPECT_THAT(sizes, Contains(100u));
  // The position is saved after the batch has been written, so seeing all the lines does not yet
  // mean the file is up to date; it is polled for. A run that times out prints the last position
  // found.
  ASSERT_TRUE(run_until(io_, [&] {
    return positions(name).get_timestamp(name) == position_after(times.back());
  })) << positions(name).get_timestamp(name).value_or("none");
  stop(*task);
}

INSTANTIATE_TEST_SUITE_P(Positions, TailingFromTheStart,
                         testing::Values("", "{\"last_position\":", "[]"),
                         [](const testing::TestParamInfo<std::string>& row) -> std::string {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the JSON texts cannot serve as names themselves.
                           if (row.param.empty()) return "NoPositionFile";
                           return row.param == "[]" ? "NotARecord" : "TruncatedFile";
                         });

// The engine stamps lines to the second: the two halves of this log lie in different seconds.
TEST_F(TailingTest, AResumedLogSendsNothingUpToTheStoredPosition) {
  const auto name = testkit::unique_container_name("tail-resume");
  testkit::ScopedContainer container(
      name,
      script(R"(i=1; while [ $i -le 100 ]; do echo "line $i"; [ $i -eq 50 ] && sleep 1; )"
             R"(i=$((i+1)); done)"),
      true);
  channels_->open.insert(name);
  const auto times = engine_times(name, 100);
  ASSERT_EQ(times.size(), 100u);
  const std::int64_t stored_micros = times[49] / 1000;
  log_positions::LogPositions stored;
  stored.last_position[name] = {std::to_string(stored_micros)};
  ASSERT_TRUE(stored.save(positions_dir(), name).has_value());

  auto task = tail(name);
  ASSERT_TRUE(run_until(io_, [&] { return numbers().contains(100); }));
  std::vector<std::int64_t> expected;
  for (const auto time : times) {
    // The expected lines are chosen by stamp and not by number, since several lines may share one
    // stamp: whatever carries the stored time or an earlier one must stay out, however many lines
    // that is.
    if (time > stored_micros * 1000) expected.push_back(time);
  }
  std::vector<std::int64_t> sent;
  // A line without a time counts as 0, which matches no expected stamp and so fails the comparison
  // below.
  for (const auto& line : delivered_by(*channels_)) sent.push_back(line.created_at.value_or(0));
  EXPECT_EQ(sent, expected);
  EXPECT_TRUE(numbers().contains(51));
  EXPECT_FALSE(numbers().contains(50));
  // The message gives the position in whole seconds: a stored 1718020800500000 would appear as
  // 1718020800.
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("DEBUG: Backtracking logs for program_id: " + name +
                                               " with the position timestamp: " +
                                               std::to_string(stored_micros / 1'000'000) + "\n")));
  stop(*task);
}

// Up has an open channel, Missing has none, and Refusing has an open one on which sending fails.
// UpButFrozen delivers normally, but starts from a stored record with refresh_tailing set.
enum class ChannelState { Up, Missing, Refusing, UpButFrozen };
struct PositionCase {
  std::string name;
  ChannelState channel;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, where a
// struct without it is shown as raw bytes.
void PrintTo(const PositionCase& row, std::ostream* out) {
  *out << row.name;
}

class PositionFollowsDelivery : public TailingTest,
                                public testing::WithParamInterface<PositionCase> {};

// Only a batch that reached the channel moves the position, and a frozen position stays. What
// was not delivered comes again when the tailing starts over with the channel back.
TEST_P(PositionFollowsDelivery, MovesOnlyForWrittenBatches) {
  const auto name = testkit::unique_container_name("tail-position");
  testkit::ScopedContainer container(name, script(kEndlessLines), true);
  // An hour back, so that it cannot be mistaken for an update: a delivery made now would store
  // about one minute ago, not sixty.
  const auto frozen_at = std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(
          (std::chrono::system_clock::now() - std::chrono::hours(1)).time_since_epoch())
          .count());
  const auto channel = GetParam().channel;
  if (channel == ChannelState::UpButFrozen) {
    log_positions::LogPositions frozen;
    frozen.last_position[name] = {frozen_at};
    frozen.refresh_tailing = true;
    ASSERT_TRUE(frozen.save(positions_dir(), name).has_value());
  }
  if (channel != ChannelState::Missing) channels_->open.insert(name);
  if (channel == ChannelState::Refusing) {
    channels_->failure =
        ChannelProviderErr{.kind = ChannelProviderErrKind::CannotSendMsgErr, .text = "broken pipe"};
  }

  auto first = tail(name);
  // A second batch is sent only once the first one's position update, if any, is done.
  ASSERT_TRUE(run_until(io_, [&] { return channels_->asked >= 2; }));
  stop(*first);
  const auto stored = positions(name).get_timestamp(name);
  switch (channel) {
    case ChannelState::Up: {
      // The last line of a written batch, a minute back.
      std::set<std::string> batch_ends;
      // The end of any written batch is accepted, not just that of the last one, because the stop
      // may fall between writing a batch and saving its position.
      for (const auto& batch : channels_->batches()) {
        batch_ends.insert(position_after(*decode(batch.back()).created_at));
      }
      ASSERT_TRUE(stored.has_value());
      EXPECT_TRUE(batch_ends.contains(*stored)) << *stored;
      break;
    }
    // Batches did go out here, so the unchanged position shows the effect of the flag and not a
    // lack of deliveries. The flag itself must survive in the file too.
    case ChannelState::UpButFrozen:
      EXPECT_FALSE(channels_->batches().empty());
      EXPECT_EQ(stored, frozen_at);
      EXPECT_TRUE(positions(name).refresh_tailing);
      break;
    case ChannelState::Missing:
    // With no batch written there must be no position at all. The second tailing then starts at
    // the first line of the log, and the loop over 1 to the highest number shows that nothing from
    // the failed time was skipped.
    case ChannelState::Refusing: {
      EXPECT_TRUE(channels_->batches().empty());
      EXPECT_EQ(stored, std::nullopt);
      if (channel == ChannelState::Refusing) {
        EXPECT_THAT(log_.lines(),
                    Contains(HasSubstr("DEBUG: Failed to send batch logs for program_id: " + name +
                                       ", Error: CannotSendMsgErr(\"broken pipe\")")));
      }
      channels_->open.insert(name);
      // The failure has to go before the second tailing starts, or its sends would be refused like
      // the first ones. In the Missing case there is none to clear, and this changes nothing.
      channels_->failure.reset();
      auto again = tail(name);
      ASSERT_TRUE(run_until(io_, [&] { return numbers().size() >= 20; }));
      stop(*again);
      const auto seen = numbers();
      for (int n = 1; n <= *seen.rbegin(); ++n) EXPECT_TRUE(seen.contains(n)) << "line " << n;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, PositionFollowsDelivery,
                         testing::Values(PositionCase{"ChannelUp", ChannelState::Up},
                                         PositionCase{"NoChannel", ChannelState::Missing},
                                         PositionCase{"SendFails", ChannelState::Refusing},
                                         PositionCase{"Frozen", ChannelState::UpButFrozen}),
                         [](const testing::TestParamInfo<PositionCase>& row) {
                           return row.param.name;
                         });

// As an agent restart would: the second tailing picks up from the stored position, and the
// lines written in between are not lost.
TEST_F(TailingTest, StoppedAndStartedAgainMidStreamLosesNoLine) {
  const auto name = testkit::unique_container_name("tail-restart");
  testkit::ScopedContainer container(name, script(kEndlessLines), true);
  channels_->open.insert(name);

  auto first = tail(name);
  ASSERT_TRUE(run_until(io_, [&] { return numbers().size() >= 20; }));
  stop(*first);
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("DEBUG: Cancellation signal received for program "
                                               "logs.\n")));
  // The highest number delivered before the stop. The set holds at least 20 numbers at this point,
  // so rbegin() can be dereferenced.
  const int first_last = *numbers().rbegin();

  auto second = tail(name);
  ASSERT_TRUE(run_until(io_, [&] { return *numbers().rbegin() >= first_last + 20; }));
  stop(*second);
  const auto seen = numbers();
  for (int n = 1; n <= *seen.rbegin(); ++n) EXPECT_TRUE(seen.contains(n)) << "line " << n;
}

// The log of a stopped container ends; once the container runs again its new lines follow.
TEST_F(TailingTest, FollowsTheContainerAgainAfterItRestarts) {
  const auto name = testkit::unique_container_name("tail-again");
  // Each run counts itself in the container's own file system, which a restart keeps.
  testkit::ScopedContainer container(
      name,
      script(R"(n=$(($(cat /tmp/runs 2>/dev/null || echo 0)+1)); echo $n >/tmp/runs; )"
             R"(echo "line $n")"),
      true);
  channels_->open.insert(name);
  deploy::engine_client::SocketEngineClient engine(testkit::test_engine().socket);

  auto task = tail(name);
  ASSERT_TRUE(run_until(io_, [&] { return numbers().contains(1); }));
  ASSERT_TRUE(testkit::run_task(deploy::engine_api::stop_container(engine, name)).has_value());
  ASSERT_TRUE(testkit::run_task(deploy::engine_api::start_container(engine, name)).has_value());
  ASSERT_TRUE(run_until(io_, [&] { return numbers().contains(2); }));
  stop(*task);
}

TEST_F(TailingTest, AContainerThatDoesNotRunIsNotTailed) {
  const auto name = testkit::unique_container_name("tail-created");
  // Without the third argument the container is created but not started.
  testkit::ScopedContainer container(name, script("echo never"));
  channels_->open.insert(name);
  // Calls tail_logs directly and runs it to its end: it must return by itself for a container that
  // is not running, without asking for a channel.
  testkit::run_task(io_, tail_logs(name, shared()));
  EXPECT_EQ(channels_->asked, 0);
}

// The program-logs task against the cloud's list of programs.
class ProgramLogsTaskTest : public TailingTest {
 protected:
  // The body runs after this class's own members exist, so the API client can be handed to the
  // base fixture's parts here, and later calls of shared() carry it.
  ProgramLogsTaskTest() { parts_.api = api_; }
  // Scripts the cloud's answer to the program list; the id doubles as the name, since these tests
  // look at nothing but the id.
  void list_programs(const std::vector<std::string>& ids) {
    nlohmann::json programs = nlohmann::json::array();
    for (const auto& id : ids) programs.push_back({{"id", id}, {"name", id}});
    cloud_.reply("GET", "/agent/authenticated/programs",
                 {.body = nlohmann::json{{"programs", programs}}.dump()});
  }
  // Compares just the end of the captured line, so whatever precedes the level does not matter.
  bool logged(const std::string& ending) const {
    return std::ranges::any_of(log_.lines(),
                               [&](const std::string& line) { return line.ends_with(ending); });
  }

  testkit::FakeApiServer cloud_;
  // Needs the server's address, so cloud_ must be declared first; api_ below in turn needs these
  // settings.
  settings::AgentSettings settings_ = testkit::agent_settings(dir_, cloud_.base_url());
  std::shared_ptr<api::AgentApi> api_ =
      std::make_shared<api::AgentApi>(settings_, pool_.get_executor(), testkit::test_transport());
};

TEST_F(ProgramLogsTaskTest, TailsTheProgramsWithAContainerUntilTheSignal) {
  const auto name = testkit::unique_container_name("logs-task");
  testkit::ScopedContainer container(name, script(R"(echo "line 1")"), true);
  channels_->open.insert(name);
  // The first program has no container. Listing it ahead of the real one shows that it does not
  // keep the next program from being tailed.
  list_programs({"never-deployed", name});

  runtime::WatchSender<bool> shutdown(false);
  const auto task = testkit::spawn_task(io_, start_program_logs(shutdown.subscribe(), shared()));
  ASSERT_TRUE(run_until(io_, [&] { return numbers().contains(1); }));
  shutdown.send(false);
  EXPECT_FALSE(task->ended) << "only true stops log streaming";
  shutdown.send(true);
  // Waits for the task's end and for the tailing's own cancellation message together, so the order
  // in which they come does not matter.
  ASSERT_TRUE(run_until(io_, [&] {
    return task->ended && logged("DEBUG: Cancellation signal received for program logs.\n");
  }));
  EXPECT_TRUE(logged(
      "INFO: Starting fetching and sending program logs for any active program channels.\n"));
  EXPECT_TRUE(logged("DEBUG: Shutdown signal received for program logs, exiting.\n"));
  EXPECT_TRUE(logged("INFO: Stopped fetching and sending program logs.\n"));
}

TEST_F(ProgramLogsTaskTest, WithoutTheProgramsTheTaskEndsByItself) {
  cloud_.reply("GET", "/agent/authenticated/programs", {.status = 500, .body = "{}"});
  runtime::WatchSender<bool> shutdown(false);
  // No shutdown is sent, so the return of run_task is itself the proof that the task gave up after
  // the failed list request.
  testkit::run_task(io_, start_program_logs(shutdown.subscribe(), shared()));
  EXPECT_TRUE(logged("ERROR: Could not get remote state, so didn't start program logging.\n"));
  EXPECT_EQ(channels_->asked, 0);
}

// The whole road of a start request: the handler clears the flag, the supervisor replaces the
// program-logs task, and the new one tails the container that now runs. The task that ran before
// the start found the container stopped and tails nothing.
TEST_F(ProgramLogsTaskTest, AStartRequestRestartsStreamingAndTheProgramsLinesFlow) {
  const auto name = testkit::unique_container_name("logs-start");
  testkit::ScopedContainer container(name, script(kEndlessLines));
  channels_->open.insert(name);
  list_programs({name});
  const auto mode = std::make_shared<runtime::AsyncMutex<cc_global::ConnectionMode>>(
      cc_global::ConnectionMode::Online);
  const auto flag = std::make_shared<runtime::AsyncMutex<bool>>(true);
  // The handlers and the supervisor must hold the same flag object, since clearing it is how a
  // start request reaches the supervisor. It is therefore set before the record is built.
  parts_.program_logs_current = flag;
  const auto record = shared();
  logs_supervisor::ProgramLogsStarter start = [&](ShutdownReceiver receiver) {
    return logs_supervisor::send_program_logs(std::move(receiver), record);
  };
  const auto supervisor =
      testkit::spawn_task(io_, logs_supervisor::supervise_program_logs(
                                   clock_, {.restart_spacing = 5s}, mode, flag, std::move(start)));
  // One request means that the first program-logs task has asked for its list. Sending the start
  // request only now makes the second list request attributable to the replacement task.
  ASSERT_TRUE(run_until(io_, [&] { return cloud_.requests().size() == 1; }));

  const auto handlers = request_handlers(record);
  testkit::run_task(io_, handlers.at("request:start-program")({{"programId", name}}));
  ASSERT_TRUE(run_until(io_, [&] { return !numbers().empty(); }));
  // One program list for each program-logs task: the one before the start request and the one
  // after it.
  EXPECT_EQ(cloud_.requests().size(), 2u);
  EXPECT_TRUE(logged("DEBUG: Program logs task stopped gracefully and will be restarted.\n"));
  EXPECT_FALSE(supervisor->ended);
}

// The whole road: a container's lines through the tailing, the agent's channel manager and a log
// channel on loopback, under the supervisor. The program's channel is granted only after its
// container has written lines: the new channel restarts streaming, and the lines written while
// there was no channel arrive too.
TEST_F(ProgramLogsTaskTest, ANewChannelRestartsStreamingAndLinesFromBeforeItArrive) {
  const auto name = testkit::unique_container_name("logs-road");
  testkit::ScopedContainer container(name, script(kEndlessLines), true);
  list_programs({name});
  testkit::FakeChannelServer server(testkit::ChannelScheme::Ws);
  const auto grants = std::make_shared<testkit::ScriptedGrants>();
  settings::Timings timings;
  // A short refresh lets the manager notice the grant soon after the test scripts it.
  timings.channel_refresh_period = 20ms;
  auto owned = std::make_unique<channel_manager::manager::WebSocketChannelManager>(
      channel_manager::manager::ChannelManagerContext{.channel_api = grants,
                                                      .transport = testkit::test_transport(),
                                                      .clock = &clock_,
                                                      .positions_dir = positions_dir(),
                                                      .blocking = pool_.get_executor(),
                                                      .timings = timings},
      io_.get_executor());
  // Taken before the move, because share() takes the owning pointer; the object itself lives on in
  // channels.
  auto& manager = *owned;
  const auto channels = channel_manager::manager::share(std::move(owned));
  const auto mode = std::make_shared<runtime::AsyncMutex<cc_global::ConnectionMode>>(
      cc_global::ConnectionMode::Online);
  const auto flag = std::make_shared<runtime::AsyncMutex<bool>>(true);
  // The manager gets the same flag as the supervisor below, which is how a newly granted channel
  // leads to a restart of streaming.
  testkit::run_task(io_, manager.initialize(flag));
  logs_supervisor::ProgramLogsStarter start = [&](ShutdownReceiver receiver) {
    return logs_supervisor::send_program_logs(std::move(receiver), shared(channels));
  };
  const auto supervisor =
      testkit::spawn_task(io_, logs_supervisor::supervise_program_logs(
                                   clock_, {.restart_spacing = 5s}, mode, flag, std::move(start)));
  // The tailing has read the position (the file appears) and the container has more to say.
  ASSERT_TRUE(
      run_until(io_, [&] { return std::filesystem::exists(positions_dir() / (name + ".json")); }));
  // Returns with 20 stamps only if the container has already written 20 lines, all of them before
  // a grant exists.
  ASSERT_EQ(engine_times(name, 20).size(), 20u);

  const std::string channel = channel_manager::manager::program_log_channel_name(name);
  grants->answer = std::vector<channel_manager::manager::ChannelGrant>{
      {.url = server.url(channel),
       .channel_name = channel,
       .channel_type = {.type = "program-log-channel", .program_id = name}}};
  const auto received = [&] {
    std::set<int> numbers;
    for (const auto& text : server.texts(channel)) numbers.insert(number_of(decode(text)));
    return numbers;
  };
  ASSERT_TRUE(run_until(io_, [&] { return received().size() >= 40; }));
  const auto numbers = received();
  for (int n = 1; n <= *numbers.rbegin(); ++n) EXPECT_TRUE(numbers.contains(n)) << "line " << n;
  EXPECT_TRUE(logged("DEBUG: Program logs task stopped gracefully and will be restarted.\n"));
  EXPECT_FALSE(supervisor->ended);
}

// Lines a real engine never sends: they are dropped, and the lines around them still go out.
// A log that fails loses its unsent batch, which the next request brings back.
class ScriptedLogTest : public testing::Test {
 protected:
  // The channel must be open and the container reported as running, or the tailing would not get
  // as far as sending a batch.
  ScriptedLogTest() {
    logging::set_level(constants::LogLevel::Debug);
    channels_->open.insert("p1");
    engine_.on("GET /containers/p1/json", {.body = R"({"State":{"Running":true}})"});
  }
  ~ScriptedLogTest() override { logging::set_level(constants::LogLevel::Info); }

  // Wraps a line in the engine's multiplexed stream format: byte 0 names the stream, 1 being
  // stdout, bytes 1 to 3 stay zero, and bytes 4 to 7 hold the length, most significant first. A
  // line of 28 bytes gets 0, 0, 0, 28 there.
  static std::string frame(std::string_view line) {
    std::string header(8, '\0');
    header[0] = 1;
    const auto size = static_cast<std::uint32_t>(line.size());
    header[4] = static_cast<char>(size >> 24);
    header[5] = static_cast<char>((size >> 16) & 0xff);
    header[6] = static_cast<char>((size >> 8) & 0xff);
    header[7] = static_cast<char>(size & 0xff);
    return header + std::string(line);
  }
  // Tails p1 on the manual clock until a first batch was asked for.
  void tail_until_a_batch() {
    parts_.settings.paths.programs_dir = dir_.path();  // the positions in log_positions/
    // Each request for a client yields a new reference to the one engine_, so the scripted replies
    // hold whichever client asks.
    parts_.engine = [this]() -> std::unique_ptr<deploy::engine_client::EngineClient> {
      return std::make_unique<testkit::EngineRef>(engine_);
    };
    parts_.channels = manager_;
    runtime::WatchSender<bool> shutdown(false);
    const auto task =
        testkit::spawn_task(io_, run_tailing_task("p1", shutdown.subscribe(), parts_.shared()));
    // Time moves just when something sleeps on the clock and no batch has been asked for yet. The
    // batch period therefore passes without real waiting, and the clock stands still after the
    // first request.
    ASSERT_TRUE(run_until(io_, [&] {
      if (channels_->asked == 0 && clock_.sleepers() > 0) clock_.advance_to_next_deadline();
      return channels_->asked > 0;
    }));
    // The task is run to its end here because the sender is local to this function.
    shutdown.send(true);
    ASSERT_TRUE(run_until(io_, [&] { return task->ended; }));
  }

  testkit::TempDir dir_;
  testkit::FakeEngine engine_;
  testkit::ManualClock clock_;
  net::io_context io_;
  net::thread_pool pool_{1};
  testkit::RecordingChannels* channels_ =
      new testkit::RecordingChannels(testkit::RecordingChannels::Sends::Batches);
  SharedChannelManager manager_ =
      channel_manager::manager::share(std::unique_ptr<ChannelManager>(channels_));
  testkit::SharedParts parts_{{}, clock_, io_.get_executor(), pool_.get_executor()};
  testkit::LogCapture log_;
};

TEST_F(ScriptedLogTest, LinesWithoutATimeAreDroppedAndTheRestGoesOut) {
  // Three frames: one without a blank, so no time can be split off; one whose first word is not a
  // time; and one that is valid. since=0 asks for the log from its start, as no position is
  // stored.
  engine_.on(
      "GET /containers/p1/logs?follow=true&stdout=true&stderr=true&timestamps=true&since=0&"
      "until=0&tail=",
      {.body = frame("no-blank-at-all") + frame("yesterday hello\n") +
               frame("2024-06-10T12:00:00.5Z good\n"),
       .content_type = "application/vnd.docker.multiplexed-stream"});
  tail_until_a_batch();
  const auto delivered = delivered_by(*channels_);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].body, "good\n");
  // 12:00:00 UTC on that day is 1718020800 seconds after the epoch, and the .5 adds 500,000,000
  // nanoseconds.
  EXPECT_EQ(delivered[0].created_at, 1718020800500000000);
  // The dropped line's newline appears as a backslash and an n, which keeps the message on one
  // line of the log.
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("DEBUG: Dropped a log line whose time is not RFC "
                                               "3339: yesterday hello\\n")));
  // A line without a blank is dropped silently, unlike the one above whose first word fails to
  // parse.
  for (const auto& line : log_.lines()) EXPECT_THAT(line, Not(HasSubstr("no-blank-at-all")));
}

}  // namespace
}  // namespace vendari::parts::cc::program_logs
