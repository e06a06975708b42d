/*
 * Checks the report that tells the cloud which of its programs run on this device, from the
 * comparison of two lists up to the periodic task. A check lists the containers first, then GETs
 * the programs and POSTs one row for each of them, so the tests mostly assert the order of the
 * cloud's requests, the report's body and the log. Single checks use the real engine or a scripted
 * one, and another group enters through the request table. The periodic tests run the task on a
 * manual clock, where a shared connection mode decides whether a tick leads to a check.
 */
#include "parts/cc/program_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parts/cc.hpp"
#include "testkit/cloud_fixture.hpp"
#include "testkit/fake_engine.hpp"
#include "testkit/no_channels.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"
#include "testkit/shared_parts.hpp"
#include "testkit/test_engine.hpp"

namespace vendari::parts::cc::program_state {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::EndsWith;
using testkit::run_until;

constexpr std::string_view kPrograms = "/agent/authenticated/programs";
constexpr std::string_view kReport = "/agent/authenticated/programs/report-status";

TEST(ProgramStateTest, RowsFollowTheRemoteListAndMatchContainersByExactName) {
  // p7 is listed twice and must give two rows, each with its own name but the same container data.
  // The third field is true for p9 alone and leaves no trace in the report.
  const std::vector<api::DeviceProgram> remote{
      {"p7", "Seven", false}, {"p8", "Eight", false}, {"p9", "Nine", true}, {"p7", "Again", false}};
  // "P8" differs from p8 in case alone and must not match, so p8 is reported as not-deployed.
  // "stray" is in no remote row and must not appear. p9 has no creation time, which gives null
  // while its state is kept.
  const std::map<std::string, deploy::docker_manager::ProgramStatus> local{
      {"p7", {.created = 1700000000, .name = "p7", .state = "running"}},
      {"P8", {.created = 1, .name = "P8", .state = "running"}},
      {"p9", {.created = std::nullopt, .name = "p9", .state = "exited"}},
      {"stray", {.created = 5, .name = "stray", .state = "running"}}};
  const ProgramOverviewResponse report{.programs = compare_program_state(remote, local)};
  // Compares the text and not the parsed JSON, so the order of the keys is fixed as well.
  EXPECT_EQ(report.to_json(),
            R"({"programs":[{"id":"p7","name":"Seven","state":"running","createdAt":1700000000},)"
            R"({"id":"p8","name":"Eight","state":"not-deployed","createdAt":null},)"
            R"({"id":"p9","name":"Nine","state":"exited","createdAt":null},)"
            R"({"id":"p7","name":"Again","state":"running","createdAt":1700000000}]})");
}

class ProgramStateCheckTest : public testkit::CloudFixture {
 protected:
  // Installs the given engine and runs one whole check to its end, so callers can look at the
  // requests and the log right away.
  void check(deploy::engine_client::EngineClientFactory engine) {
    parts_.engine = std::move(engine);
    testkit::run_task(send_local_program_state_to_cloud(parts_.shared()));
  }
  static deploy::engine_client::EngineClientFactory real_engine() {
    return [] {
      return std::make_unique<deploy::engine_client::SocketEngineClient>(
          testkit::test_engine().socket);
    };
  }
  // The paths in order of arrival; the length of the result also shows that no further request was
  // made.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : cloud_.requests()) out.push_back(request.target);
    return out;
  }

  testkit::SharedParts parts_{settings_, clock_, pool_.get_executor(), pool_.get_executor()};
};

TEST_F(ProgramStateCheckTest, ReportsRunningStoppedAndMissingProgramsOfTheRealEngine) {
  const auto running = testkit::unique_container_name("state-running");
  const auto stopped = testkit::unique_container_name("state-stopped");
  testkit::ScopedContainer running_container(running, {"sleep", "1000"}, true);
  testkit::ScopedContainer stopped_container(stopped, {"true"}, true);
  // `true` exits at once; wait until the engine says so.
  for (int i = 0; i < 200 && testkit::container_state(stopped) != "exited"; ++i) {
    // At most 200 rounds of 10 ms, about two seconds. If the container has not exited by then the
    // test goes on, and the expectation of "exited" below fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The order differs from the one in which the containers were created, so the rows can match it
  // only by following the cloud's list.
  cloud_.reply("GET", std::string(kPrograms),
               {.body = nlohmann::json{{"programs",
                                        {{{"id", stopped}, {"name", "Stopped"}},
                                         {{"id", "never-deployed"}, {"name", "Missing"}},
                                         {{"id", running}, {"name", "Running"}}}}}
                            .dump()});
  cloud_.reply("POST", std::string(kReport), {.status = 200});
  check(real_engine());

  EXPECT_THAT(targets(), ElementsAre(kPrograms, kReport));
  EXPECT_TRUE(log_.lines().empty());
  // Index 1 is the POST, as the expectation on the targets has just shown.
  const auto report = nlohmann::json::parse(cloud_.requests().at(1).body);
  ASSERT_EQ(report.at("programs").size(), 3u);
  const auto& rows = report.at("programs");
  EXPECT_EQ(rows[0].at("id"), stopped);
  EXPECT_EQ(rows[0].at("name"), "Stopped");
  EXPECT_EQ(rows[0].at("state"), "exited");
  EXPECT_TRUE(rows[0].at("createdAt").is_number_integer());
  EXPECT_EQ(
      rows[1],
      nlohmann::json::parse(
          R"({"id":"never-deployed","name":"Missing","state":"not-deployed","createdAt":null})"));
  EXPECT_EQ(rows[2].at("state"), "running");
  // The bounds also guard the unit: a creation time in milliseconds would be far above the present
  // time in seconds.
  const auto created = rows[2].at("createdAt").get<std::int64_t>();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(created, now);
  EXPECT_GT(created, now - 3600);
}

TEST_F(ProgramStateCheckTest, AnEmptyRemoteListSendsNoReport) {
  testkit::FakeEngine engine;
  // A container does exist here, so it is the empty program list alone that leaves nothing to
  // report.
  engine.on("GET /containers/json?all=true", {.body = R"([{"Names":["/p1"],"State":"running"}])"});
  cloud_.reply("GET", std::string(kPrograms), {.body = R"({"programs":[]})"});
  check([&] { return std::make_unique<testkit::EngineRef>(engine); });
  EXPECT_THAT(targets(), ElementsAre(kPrograms));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ProgramStateCheckTest, WithoutRemoteStateOrContainersNothingIsReported) {
  testkit::FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = "[]"});
  // The message inside the refused reply's body is what the first error line shows; the second
  // says what was given up because of it.
  cloud_.reply("GET", std::string(kPrograms), {.status = 401, .body = R"({"message":"expired"})"});
  check([&] { return std::make_unique<testkit::EngineRef>(engine); });
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(
          EndsWith("ERROR: Error: expired\n"),
          EndsWith("ERROR: Could not get remote state, so didn't check local program state.\n")));

  // The second check gets an engine whose listing fails. The targets at the end still hold the
  // single GET of the first check, so a failed listing ends the check before the cloud is asked.
  testkit::FakeEngine broken;
  broken.on("GET /containers/json?all=true",
            {.status = 500, .body = R"({"message":"storage gone"})"});
  check([&] { return std::make_unique<testkit::EngineRef>(broken); });
  EXPECT_THAT(
      log_.lines().back(),
      EndsWith("ERROR: Could not list the local containers, so didn't check local program state: "
               "status 500: storage gone\n"));
  EXPECT_THAT(targets(), ElementsAre(kPrograms));
}

TEST_F(ProgramStateCheckTest, ARefusedReportIsLoggedWithTheReplyBody) {
  // Calls the push step alone, without an engine or a program list. The reply's body is appended
  // to the error as it is, JSON or not.
  cloud_.reply("POST", std::string(kReport), {.status = 500, .body = "oops"});
  const ProgramOverviewResponse report{.programs = {{"p1", "One", "running", 5}}};
  EXPECT_FALSE(testkit::run_task(push_local_programs_state_to_cloud(parts_.shared().api, report)));
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(EndsWith(
          "ERROR: ZRV-E10011 - Cannot notify the server of the local system state.. oops\n")));
  // The same report with a 200 instead of the 500 turns the result to true, so the reply's status
  // decides it.
  cloud_.reply("POST", std::string(kReport), {.status = 200});
  EXPECT_TRUE(testkit::run_task(push_local_programs_state_to_cloud(parts_.shared().api, report)));
}

// What the cloud received: "GET <target>" or "POST <target>", in order.
std::vector<std::string> exchanges(const testkit::FakeApiServer& cloud) {
  // Keeps the method as well, so a GET and a POST to the same path could be told apart.
  std::vector<std::string> out;
  for (const auto& request : cloud.requests()) out.push_back(request.method + " " + request.target);
  return out;
}

// The overview request reaches a check through the request table, with the real engine.
struct OverviewRequestCase {
  std::string name;
  // The whole message as it would come in, not just its data, so that parsing it is part of the
  // test.
  std::string request;
};
void PrintTo(const OverviewRequestCase& row, std::ostream* out) {
  *out << row.name;
}
class OverviewRequestTest : public testkit::CloudFixture,
                            public testing::WithParamInterface<OverviewRequestCase> {};

TEST_P(OverviewRequestTest, WhateverItCarriesTriggersExactlyOneCheck) {
  cloud_.reply("GET", std::string(kPrograms),
               {.body = R"({"programs":[{"id":"never-deployed","name":"Missing"}]})"});
  cloud_.reply("POST", std::string(kReport), {.status = 200});
  // Has to be set before the parts and the engine factory are built from these settings.
  settings_.paths.docker_socket = testkit::test_engine().socket;
  testkit::SharedParts parts(settings_, clock_, pool_.get_executor(), pool_.get_executor());
  parts.engine = deploy::engine_client::socket_engine_factory(
      settings_.paths.docker_socket, settings_.timings.engine_request_limit);
  const auto shared = parts.shared();
  const auto handlers = request_handlers(shared);

  // The check runs inside this call, so both requests and the report can be examined as soon as it
  // returns.
  testkit::run_task(dispatch::parse_and_switch_message(GetParam().request, handlers));

  const std::string get = "GET " + std::string(kPrograms);
  const std::string post = "POST " + std::string(kReport);
  EXPECT_THAT(exchanges(cloud_), ElementsAre(get, post));
  // The one listed program has no container, so the body is the same whatever else runs on the
  // engine.
  EXPECT_EQ(cloud_.requests().back().body,
            R"({"programs":[{"id":"never-deployed","name":"Missing","state":"not-deployed",)"
            R"("createdAt":null}]})");
  // Neither "unsupported type" nor a failed decoding of the data.
  EXPECT_TRUE(log_.lines().empty());
}

// The data is absent, null, an empty object, an object with other fields, or not an object at all.
// The outcome must be identical, since the request needs nothing from it.
INSTANTIATE_TEST_SUITE_P(
    Payloads, OverviewRequestTest,
    testing::Values(
        OverviewRequestCase{"NoData", R"({"type":"request:program-overview"})"},
        OverviewRequestCase{"NullData", R"({"type":"request:program-overview","data":null})"},
        OverviewRequestCase{"EmptyObject", R"({"type":"request:program-overview","data":{}})"},
        OverviewRequestCase{
            "UnrelatedFields",
            R"({"type":"request:program-overview","data":{"programId":"p1","all":[1,2]}})"},
        OverviewRequestCase{"AString", R"({"type":"request:program-overview","data":"x"})"}),
    [](const testing::TestParamInfo<OverviewRequestCase>& row) { return row.param.name; });

// An engine client whose listing takes `delay` of the test's clock before the fake answers.
class SlowEngine final : public deploy::engine_client::EngineClient {
 public:
  // Keeps references to the engine and the clock, which therefore have to outlive the client.
  SlowEngine(testkit::FakeEngine& engine, runtime::Clock& clock, runtime::Clock::Duration delay)
      : engine_(engine), clock_(clock), delay_(delay) {}
  net::awaitable<testkit::EngineResult<testkit::EngineReply>> call(
      testkit::EngineRequest request) override {
    // Without a delay no sleep is started at all, so the clock's count of sleepers, which the
    // tests wait on, stays that of the task alone.
    if (delay_ > 0s) co_await clock_.sleep_for(delay_);
    co_return co_await engine_.call(std::move(request));
  }
  net::awaitable<testkit::EngineResult<testkit::EngineStream>> open(
      testkit::EngineRequest request) override {
    return engine_.open(std::move(request));
  }

 private:
  testkit::FakeEngine& engine_;
  runtime::Clock& clock_;
  runtime::Clock::Duration delay_;
};

// The periodic report on the test's thread and the manual clock, with a scripted engine and
// the fake cloud. Each check lists the engine once, then GETs the programs and POSTs a report.
class PeriodicReportTest : public ProgramStateCheckTest {
 protected:
  PeriodicReportTest() {
    engine_.on("GET /containers/json?all=true",
               {.body = R"([{"Names":["/p1"],"State":"running","Created":5}])"});
    cloud_.reply("GET", std::string(kPrograms),
                 {.body = R"({"programs":[{"id":"p1","name":"One"}]})"});
    cloud_.reply("POST", std::string(kReport), {.status = 200});
  }
  // The task uses this fixture's members: it ends first.
  ~PeriodicReportTest() override { end_tasks(); }

  void start() {
    parts_.settings.timings.program_state_period = 5s;
    parts_.connection_mode = mode_;
    parts_.engine = [this]() -> std::unique_ptr<deploy::engine_client::EngineClient> {
      // A check asks the factory for one client, so noting the time here records when each check
      // starts, in whole seconds since start_.
      check_starts_.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - start_).count());
      // The exchange hands the delay to this client and resets it to zero, so one slow check is
      // followed by fast ones.
      return std::make_unique<SlowEngine>(engine_, clock_, std::exchange(next_listing_delay_, 0s));
    };
    net::co_spawn(io_, send_program_state_to_cloud(parts_.shared()), net::detached);
  }
  // Changes the mode between runs of io_, while the task is suspended; the assertion fails if the
  // lock is held at that moment.
  void set_mode(cc_global::ConnectionMode mode) {
    auto held = mode_->try_lock();
    ASSERT_TRUE(held.has_value());
    **held = mode;
  }
  std::size_t reports() const {
    const auto all = cloud_.requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& r) { return r.target == kReport; }));
  }
  // Moves the clock, then runs the task until it sleeps again with `expected` reports made.
  void advance_and_rest(runtime::Clock::Duration step, std::size_t expected) {
    // One sleeper means that the task is back to waiting for its next tick, so the checks of this
    // step are done. A fatal failure leaves just this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    clock_.advance(step);
    ASSERT_TRUE(run_until(io_, [&] { return reports() == expected && clock_.sleepers() == 1; }))
        << "reports: " << reports();
  }

  testkit::FakeEngine engine_;
  runtime::Clock::SteadyTime start_ = clock_.steady_now();
  std::vector<std::chrono::seconds::rep> check_starts_;  // seconds since start
  runtime::Clock::Duration next_listing_delay_{0};
  // Starts out autonomous, so a test that wants checks from the first tick has to switch to Online
  // before start().
  cc_global::SharedConnectionMode mode_ =
      std::make_shared<runtime::AsyncMutex<cc_global::ConnectionMode>>(
          cc_global::ConnectionMode::Autonomous);
};

TEST_F(PeriodicReportTest, ChecksOncePerPeriodOnlineAndSkipsTheTicksWhileAutonomous) {
  start();
  // Lets the task meet its first tick at 0, which passes without a check because the mode is still
  // autonomous.
  ASSERT_NO_FATAL_FAILURE(advance_and_rest(0s, 0));
  // Four ticks fall due at once and all find the agent autonomous.
  ASSERT_NO_FATAL_FAILURE(advance_and_rest(20s, 0));
  set_mode(cc_global::ConnectionMode::Online);
  // An io_context that has stopped runs nothing until restart() is called. poll() then runs
  // whatever is ready without waiting, so a saved-up tick would show as a request.
  io_.restart();
  io_.poll();
  EXPECT_TRUE(cloud_.requests().empty()) << "a tick of the autonomous time was kept";

  // The clock goes from 20 to 25 and the next tick finds the agent online. The steps after it
  // reach 30 online, 35 autonomous and 40 online, which gives checks at 25, 30 and 40.
  ASSERT_NO_FATAL_FAILURE(advance_and_rest(5s, 1));
  ASSERT_NO_FATAL_FAILURE(advance_and_rest(5s, 2));
  set_mode(cc_global::ConnectionMode::Autonomous);
  ASSERT_NO_FATAL_FAILURE(advance_and_rest(5s, 2));
  set_mode(cc_global::ConnectionMode::Online);
  ASSERT_NO_FATAL_FAILURE(advance_and_rest(5s, 3));

  EXPECT_THAT(check_starts_, ElementsAre(25, 30, 40));
  // Three listings for three reports: the skipped ticks did not ask the engine either.
  EXPECT_EQ(engine_.requests().size(), 3u);
  const std::string get = "GET " + std::string(kPrograms);
  const std::string post = "POST " + std::string(kReport);
  EXPECT_THAT(exchanges(cloud_), ElementsAre(get, post, get, post, get, post));
  EXPECT_EQ(cloud_.requests().back().body,
            R"({"programs":[{"id":"p1","name":"One","state":"running","createdAt":5}]})");
}

TEST_F(PeriodicReportTest, ASlowCheckIsFollowedAtOnceByTheTicksItMissed) {
  set_mode(cc_global::ConnectionMode::Online);
  // Must be set before start(), because the first check takes the delay when it asks for its
  // engine client.
  next_listing_delay_ = 12s;
  start();
  // The first check waits in its listing, the clock's only sleeper.
  ASSERT_TRUE(run_until(io_, [&] { return check_starts_.size() == 1 && clock_.sleepers() == 1; }));
  EXPECT_TRUE(cloud_.requests().empty());

  // The ticks due at 5 and 10 run as soon as the slow check ends; the one at 15 keeps its time.
  ASSERT_NO_FATAL_FAILURE(advance_and_rest(12s, 3));
  // The first check began at 0 and held the task until 12, so the ticks due at 5 and 10 both ran
  // at 12, one after the other and without a delay.
  EXPECT_THAT(check_starts_, ElementsAre(0, 12, 12));
  // At 14 nothing is due, so the count stays at 3. One more second reaches the tick at 15, and
  // five more the one at 20: the slow check has not shifted the schedule.
  ASSERT_NO_FATAL_FAILURE(advance_and_rest(2s, 3));
  ASSERT_NO_FATAL_FAILURE(advance_and_rest(1s, 4));
  ASSERT_NO_FATAL_FAILURE(advance_and_rest(5s, 5));
  EXPECT_THAT(check_starts_, ElementsAre(0, 12, 12, 15, 20));
}

}  // namespace
}  // namespace vendari::parts::cc::program_state
