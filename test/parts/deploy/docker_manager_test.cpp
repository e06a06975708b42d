/*
 * Exercises container listing, removal, start and stop, and image pulls, through a manager that is
 * handed its engine, clock, positions directory, pause length and blocking executor. Most tests
 * script a fake engine by request line and then compare the requests, the captured log, the shared
 * flag and the stored log position. Others drive a real engine over its socket, where container
 * state and timing matter. Time moves when a test advances the manual clock, so a non-zero pause
 * holds a coroutine until then. The flag starts out true, and a false reading means that an
 * operation got as far as acting on a container.
 */
#include "parts/deploy/docker_manager.hpp"

#include <algorithm>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/log_positions.hpp"
#include "testkit/fake_engine.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/manual_clock.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_engine.hpp"

namespace vendari::parts::deploy::docker_manager {
namespace {

using engine_client::EngineErrorKind;
using engine_client::SocketEngineClient;
using testing::ElementsAre;
using testing::HasSubstr;
using testkit::FakeEngine;
using testkit::run_task;

// ManualClock's wall clock stands at 2024-05-01T12:00:00Z.
constexpr std::string_view kManualNowPosition = "1714564800000000";

// One row for the name check: the names as the engine lists them, leading slash included, against
// a program id that carries no slash.
struct MatchCase {
  std::string name;
  std::vector<std::string> names;
  std::string program_id;
  bool belongs;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to show the row in test
// output, in place of a generic dump of the struct.
void PrintTo(const MatchCase& row, std::ostream* out) {
  *out << row.name;
}

class NameMatching : public testing::TestWithParam<MatchCase> {};

TEST_P(NameMatching, OnlyTheExactNameAfterOneSlashBelongsToAProgram) {
  EXPECT_EQ(belongs_to(GetParam().names, GetParam().program_id), GetParam().belongs);
}

// A name matches when it equals one slash plus the id: "/p1" belongs to p1, while "//p1" does not.
// A match at any place in the list counts, as the two SecondName rows show. The closing lambda
// turns the row name into the test name, so row names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    DockerManagerTest, NameMatching,
    testing::Values(MatchCase{"Exact", {"/p1"}, "p1", true},
                    MatchCase{"Suffixed", {"/p1-old"}, "p1", false},
                    MatchCase{"Prefix", {"/p"}, "p1", false},
                    MatchCase{"OtherCase", {"/P1"}, "p1", false},
                    MatchCase{"WithoutSlash", {"p1"}, "p1", false},
                    MatchCase{"TwoSlashes", {"//p1"}, "p1", false},
                    MatchCase{"TrailingSpace", {"/p1 "}, "p1", false},
                    MatchCase{"SecondName", {"/other", "/p1"}, "p1", true},
                    MatchCase{"SecondNameAlsoFirst", {"/other", "/p1"}, "other", true},
                    MatchCase{"NoNames", {}, "p1", false}),
    [](const testing::TestParamInfo<MatchCase>& row) { return row.param.name; });

// GoogleTest builds a new fixture object for each test, so flag, clock, positions and captured log
// do not carry over from one test to the next.
class DockerManagerTest : public testing::Test {
 protected:
  std::filesystem::path positions_dir() const { return dir_.path() / "log_positions"; }
  // Loads the file kept for the program and then looks up the entry of the same id in it. A file
  // that does not load and an entry without a timestamp both come back as nullopt.
  std::optional<std::string> stored_position(const std::string& program_id) const {
    const auto record = log_positions::LogPositions::load(positions_dir(), program_id);
    return record ? record->get_timestamp(program_id) : std::nullopt;
  }
  // Uses the eight-second removal pause. A test that removes an existing container through this
  // manager has to advance the clock; tests that want no wait build their own with a zero pause.
  DockerManager manager(engine_client::EngineClient& engine) {
    return DockerManager(engine, clock_, positions_dir(), std::chrono::seconds(8),
                         blocking_.get_executor());
  }
  // Reads the flag under its async mutex; the guard lives until the value has been copied out. The
  // removal test calls this during the pause, so a manager that held the lock while sleeping would
  // keep this read from finishing.
  bool flag_value() {
    const auto read = [this]() -> net::awaitable<bool> { co_return *co_await flag_->lock(); };
    return run_task(read());
  }

  testkit::TempDir dir_;
  testkit::ManualClock clock_;
  // A single thread, so one blocked job is enough to occupy the whole pool; the blocking-pool test
  // depends on that.
  net::thread_pool blocking_{1};
  runtime::SharedFlag flag_ = std::make_shared<runtime::AsyncMutex<bool>>(true);
  testkit::LogCapture log_;
};

// Listing strips more than the name check does: "//a" ends up under "a", collides with the first
// container and loses, which leaves two entries. Aliases get no key of their own.
TEST_F(DockerManagerTest, ListingKeysContainersByFirstNameAndTheFirstOneWins) {
  FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = R"([
      {"Names":["/a","/alias"],"Created":1,"State":"running"},
      {"Names":["//a"],"Created":2,"State":"exited"},
      {"Names":["/b"],"State":"created"}])"});
  auto programs = run_task(manager(engine).list_containers());
  ASSERT_TRUE(programs.has_value());
  ASSERT_EQ(programs->size(), 2u);
  EXPECT_EQ(programs->at("a").created, 1);
  EXPECT_EQ(programs->at("a").state, "running");
  EXPECT_EQ(programs->at("a").name, "a");
  // The engine entry for b has no Created field, which must stay distinguishable from a creation
  // time of zero.
  EXPECT_EQ(programs->at("b").created, std::nullopt);
  EXPECT_FALSE(programs->contains("alias"));
}

TEST_F(DockerManagerTest, RemovingAMissingContainerIsNotAnErrorAndDoesNotPause) {
  FakeEngine engine;
  engine.on("GET /containers/json?all=true",
            {.body = R"([{"Names":["/p1-old"],"State":"running"}])"});
  // This manager has the eight-second pause and nothing advances the clock, so the call returning
  // at all shows that the pause was skipped.
  const auto removed = run_task(manager(engine).remove_container("p1", flag_));
  EXPECT_TRUE(removed.has_value());
  EXPECT_THAT(engine.requests(), ElementsAre("GET /containers/json?all=true"));
  EXPECT_TRUE(flag_value());
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("INFO: Attempting to remove container p1."));
  EXPECT_THAT(lines[1], HasSubstr("INFO: No container with name p1 found."));
}

// The identifier comes from the cloud: a line break in it must not start a line of its own.
TEST_F(DockerManagerTest, IdentifiersAreEscapedInLogLines) {
  FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = "[]"});
  const auto removed = run_task(manager(engine).remove_container("p1\r\nERROR: forged", flag_));
  EXPECT_TRUE(removed.has_value());
  // The doubled backslashes stand for visible \r and \n characters in the log, whereas the final
  // \n of each pattern is the real end of the line. Exactly two lines may appear.
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(HasSubstr("INFO: Attempting to remove container p1\\r\\nERROR: forged.\n"),
                  HasSubstr("INFO: No container with name p1\\r\\nERROR: forged found.\n")));
}

TEST_F(DockerManagerTest, RemovalPausesThenKillsTheRunningContainer) {
  SocketEngineClient engine(testkit::test_engine().socket);
  const auto name = testkit::unique_container_name("manager-remove");
  // The trailing true asks for a container that is already running; the start test leaves it out
  // and gets one that still has to be started.
  testkit::ScopedContainer container(name, {"sleep", "1000"}, true);

  net::io_context io;
  // The outer optional tells whether the coroutine has finished, the inner result whether the
  // removal succeeded.
  std::optional<EngineResult<void>> removed;
  auto docker = manager(engine);
  const auto remove = [&]() -> net::awaitable<void> {
    removed = co_await docker.remove_container(name, flag_);
  };
  net::co_spawn(io, remove(), net::detached);
  // The clock may move only once the removal is asleep on it. Advanced earlier, the seven seconds
  // would pass before the pause had begun and the arithmetic below would not hold.
  ASSERT_TRUE(testkit::run_until(io, [&] { return clock_.sleepers() == 1; }));
  // Paused: the flag is already cleared, the container still runs.
  EXPECT_FALSE(flag_value());
  EXPECT_EQ(testkit::container_state(name), "running");
  // Seven of the eight seconds: the removal must still be waiting. The one second added further
  // down completes the pause.
  clock_.advance(std::chrono::seconds(7));
  // An io_context that has stopped returns from poll without running anything until it is
  // restarted; without this the check below could pass for the wrong reason.
  io.restart();
  io.poll();
  EXPECT_FALSE(removed.has_value());
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testkit::run_until(io, [&] { return removed.has_value(); }));
  EXPECT_TRUE(removed->has_value());
  // `sleep` ignores SIGTERM as process 1: only a kill ends it this fast, within the deadline.
  EXPECT_EQ(testkit::container_state(name), "");

  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("Attempting to remove container " + name + "."));
  EXPECT_THAT(lines[1], HasSubstr("Container with name " + name + " exists, starting removal."));
  EXPECT_THAT(lines[2], HasSubstr("INFO: Mandatory sleep of 8 seconds"));
  EXPECT_THAT(lines[3], HasSubstr("Successfully removed container " + name + "."));
}

TEST_F(DockerManagerTest, AFailedRemovalIsLoggedWithoutTheEnginesWordsAndReturned) {
  FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = R"([{"Names":["/p1"],"State":"running"}])"});
  engine.on("DELETE /containers/p1?force=true&v=false&link=false",
            {.status = 500, .body = R"({"message":"device busy"})"});
  // With a zero pause the removal runs to its end although the clock never moves.
  DockerManager docker(engine, clock_, positions_dir(), std::chrono::milliseconds(0),
                       blocking_.get_executor());
  const auto removed = run_task(docker.remove_container("p1", flag_));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().status, 500u);
  // The line ends right after the program name, which shows that "device busy" was not appended.
  // The caller still gets the status in the returned error.
  EXPECT_THAT(log_.lines().back(), HasSubstr("ERROR: Failed to remove container p1.\n"));
}

// A container caught in the middle of a restart cannot be killed for a moment: the removal is
// asked again at once, a few times, and only an engine-side failure is asked again.
TEST_F(DockerManagerTest, ARemovalRefusedByTheEngineIsAskedAgainAFewTimes) {
  const std::string remove = "DELETE /containers/p1?force=true&v=false&link=false";
  // Each call gets a fresh fake engine, so the DELETE count of one status does not add to that of
  // the next. The listing request is left out of the count.
  const auto attempts = [&](unsigned status) {
    FakeEngine engine;
    engine.on("GET /containers/json?all=true",
              {.body = R"([{"Names":["/p1"],"State":"restarting"}])"});
    engine.on(remove, {.status = status, .body = R"({"message":"container state improper"})"});
    DockerManager docker(engine, clock_, positions_dir(), std::chrono::milliseconds(0),
                         blocking_.get_executor());
    EXPECT_FALSE(run_task(docker.remove_container("p1", flag_)).has_value());
    const auto requests = engine.requests();
    return std::count(requests.begin(), requests.end(), remove);
  };
  // Three requests in total, the first one included. A 409 is handed back after a single attempt.
  EXPECT_EQ(attempts(500), 3);
  EXPECT_EQ(attempts(409), 1);
}

TEST_F(DockerManagerTest, StartingMovesTheLogPositionToNowAlsoWhenAlreadyRunning) {
  SocketEngineClient engine(testkit::test_engine().socket);
  const auto name = testkit::unique_container_name("manager-start");
  testkit::ScopedContainer container(name, {"sleep", "1000"});
  auto docker = manager(engine);

  run_task(docker.start_container(name, flag_));
  EXPECT_EQ(testkit::container_state(name), "running");
  EXPECT_FALSE(flag_value());
  // Positions are microseconds since the Unix epoch, kept as decimal text.
  EXPECT_EQ(stored_position(name), std::string(kManualNowPosition));
  EXPECT_THAT(log_.lines().back(),
              HasSubstr("INFO: Container with name " + name + " exists, starting."));

  // 2.5 seconds are 2,500,000 microseconds, so 1714564800000000 becomes 1714564802500000. The
  // container is already running at this second start, and the position moves all the same.
  clock_.advance(std::chrono::milliseconds(2500));
  run_task(docker.start_container(name, flag_));
  EXPECT_EQ(stored_position(name), "1714564802500000");
}

TEST_F(DockerManagerTest, ARefusedStartIsLoggedAndKeepsThePosition) {
  FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = R"([{"Names":["/p1"],"State":"exited"}])"});
  engine.on("POST /containers/p1/start", {.status = 500, .body = R"({"message":"no such image"})"});
  // Plants an older position first, so that an untouched file can be told from one that was
  // rewritten with the current time or never existed.
  log_positions::LogPositions before;
  before.last_position["p1"] = {"1700000000000000"};
  ASSERT_TRUE(before.save(positions_dir(), "p1").has_value());

  run_task(manager(engine).start_container("p1", flag_));
  EXPECT_EQ(stored_position("p1"), "1700000000000000");
  // Unlike a failed removal, a failed start does put the status and the engine's message in the
  // log.
  EXPECT_THAT(log_.lines().back(),
              HasSubstr("ERROR: Failed to start container p1: status 500: no such image"));
}

// A freeze left by a channel that went quiet would keep the restarted program's position at
// its start for good: the start lifts it, and other entries of the file stay.
TEST_F(DockerManagerTest, StartingUnfreezesThePosition) {
  FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = R"([{"Names":["/p1"],"State":"exited"}])"});
  engine.on("POST /containers/p1/start", {.status = 204});
  log_positions::LogPositions before;
  before.last_position["p1"] = {"1700000000000000"};
  // An entry of another id inside p1's own file: the start has to rewrite the file without losing
  // it.
  before.last_position["q1"] = {"5"};
  before.refresh_tailing = true;
  ASSERT_TRUE(before.save(positions_dir(), "p1").has_value());

  run_task(manager(engine).start_container("p1", flag_));
  const auto after = log_positions::LogPositions::load(positions_dir(), "p1");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->get_timestamp("p1"), std::string(kManualNowPosition));
  EXPECT_EQ(after->get_timestamp("q1"), "5");
  EXPECT_FALSE(after->refresh_tailing);
}

// A position is read and flushed to disk on the blocking pool: while that pool is busy the start
// waits, and the I/O thread goes on with other work instead of doing the file work itself.
TEST_F(DockerManagerTest, StartMovesThePositionOnTheBlockingPoolNotTheIoThread) {
  FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = R"([{"Names":["/p1"],"State":"exited"}])"});
  engine.on("POST /containers/p1/start", {.status = 204});
  std::promise<void> release;
  // Occupies the pool's only thread until the promise is fulfilled, so file work posted by the
  // start queues up behind it.
  net::post(blocking_, [busy = release.get_future()]() mutable { busy.wait(); });

  net::io_context io;
  bool started = false;
  auto docker = manager(engine);
  const auto start = [&]() -> net::awaitable<void> {
    co_await docker.start_container("p1", flag_);
    started = true;
  };
  net::co_spawn(io, start(), net::detached);
  // Runs handlers until none is ready, which takes the start as far as it can get without the
  // pool.
  while (io.poll() > 0) {
  }
  // Both engine requests are already out while the position file does not exist yet: the container
  // is started first and its position moved afterwards.
  EXPECT_THAT(engine.requests(),
              ElementsAre("GET /containers/json?all=true", "POST /containers/p1/start"));
  EXPECT_FALSE(std::filesystem::exists(positions_dir() / "p1.json"));
  EXPECT_FALSE(started);

  release.set_value();
  ASSERT_TRUE(testkit::run_until(io, [&] { return started; }));
  EXPECT_EQ(stored_position("p1"), std::string(kManualNowPosition));
}

TEST_F(DockerManagerTest, StoppingAsksTheEngineAndMissingContainersAreLeftAlone) {
  SocketEngineClient engine(testkit::test_engine().socket);
  const auto name = testkit::unique_container_name("manager-stop");
  // The shell traps TERM and exits, and the short sleeps let the trap run soon, so the stop does
  // not have to wait for a kill.
  testkit::ScopedContainer container(
      name, {"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 0.1; done"}, true);
  auto docker = manager(engine);

  // The real container's name is a prefix of this one, yet it must not match. A stop that finds
  // nothing stays silent, whereas a removal logs that no container was found.
  run_task(docker.stop_container(name + "-other", flag_));
  EXPECT_TRUE(flag_value());
  EXPECT_TRUE(log_.lines().empty());

  run_task(docker.stop_container(name, flag_));
  // A stopped container still exists and reports "exited"; a removed one reads as an empty state.
  EXPECT_EQ(testkit::container_state(name), "exited");
  EXPECT_FALSE(flag_value());
  EXPECT_THAT(log_.lines(),
              ElementsAre(HasSubstr("INFO: Container with name " + name + " exists, stopping.")));
}

TEST_F(DockerManagerTest, WithoutAListingNothingIsTouchedAndTheFailureIsLogged) {
  FakeEngine engine;
  // The request fails before any HTTP reply, hence the empty status; the log then names the kind,
  // "transport", where a refused start shows a status.
  engine.on(
      "GET /containers/json?all=true",
      {.failure = engine_client::EngineError{
           .kind = EngineErrorKind::Transport, .status = {}, .message = "Connection refused"}});
  auto docker = manager(engine);
  run_task(docker.start_container("p1", flag_));
  run_task(docker.stop_container("p1", flag_));
  const auto removed = run_task(docker.remove_container("p1", flag_));
  // Not being able to list is an error for a removal, while a listing without the container counts
  // as success.
  EXPECT_FALSE(removed.has_value());
  EXPECT_TRUE(flag_value());
  // One listing per operation: none is repeated after the transport failure, and no start, stop or
  // delete request follows.
  EXPECT_EQ(engine.requests().size(), 3u);
  std::size_t failures = 0;
  // Counts matching lines instead of comparing the whole log, because the removal also writes its
  // own lines.
  for (const auto& line : log_.lines()) {
    if (line.find("ERROR: Cannot look for the container of program p1: the engine did not list "
                  "its containers: transport: Connection refused") != std::string::npos) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 3u);
}

TEST_F(DockerManagerTest, PullFailuresAreLoggedByKind) {
  FakeEngine engine;
  engine.on("POST /images/create?fromImage=img:1&tag=",
            {.status = 500, .body = R"({"message":"boom"})"});
  // The reference is the prefix followed directly by the image name, so the prefix has to bring
  // its own slash. This reply sets no error status; the failure is found in the body.
  engine.on("POST /images/create?fromImage=reg.example:5000/team/img:1&tag=",
            {.body = R"({"errorDetail":{"message":"unauthorized"},"error":"unauthorized"})"});
  auto docker = manager(engine);
  // An empty prefix leaves the image name alone as the reference.
  EXPECT_FALSE(run_task(docker.pull_image("img:1", "", "u", "p")).has_value());
  EXPECT_FALSE(
      run_task(docker.pull_image("team/img:1", "reg.example:5000/", "u", "secret-pw")).has_value());
  const auto lines = log_.lines();
  // Two lines per pull, the attempt and its failure, so index 3 holds the failure of the second
  // pull. The log names the image without the registry prefix.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("INFO: Attempting to pull image: img:1"));
  EXPECT_THAT(
      lines[1],
      HasSubstr("ERROR: Failed to pull image: img:1. Server responded with status code 500: boom"));
  EXPECT_THAT(lines[3], HasSubstr("ERROR: Unexpected error while pulling image team/img:1: "
                                  "reported by the engine: unauthorized"));
  for (const auto& line : lines) EXPECT_THAT(line, testing::Not(HasSubstr("secret-pw")));
}

TEST_F(DockerManagerTest, PullsFromThePasswordProtectedRegistry) {
  SocketEngineClient engine(testkit::test_engine().socket);
  const auto& registry = testkit::test_engine();
  auto docker = manager(engine);
  // The slash is added here because the registry address comes without one and the prefix is
  // joined to the image name as it stands.
  const auto pulled = run_task(docker.pull_image(registry.registry_image, registry.registry + "/",
                                                 registry.username, registry.password));
  EXPECT_TRUE(pulled.has_value());
  EXPECT_THAT(log_.lines().back(),
              HasSubstr("INFO: Successfully pulled image: " + registry.registry_image));
  for (const auto& line : log_.lines())
    EXPECT_THAT(line, testing::Not(HasSubstr(registry.password)));
}

}  // namespace
}  // namespace vendari::parts::deploy::docker_manager
