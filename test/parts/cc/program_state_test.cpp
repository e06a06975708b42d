#include "parts/cc/program_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_api_server.hpp"
#include "fakes/fake_engine.hpp"
#include "fakes/manual_clock.hpp"
#include "support/agent_settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"
#include "testkit/run_task.hpp"

namespace vendari::parts::cc::program_state {
namespace {

using testing::ElementsAre;
using testing::EndsWith;

constexpr std::string_view kPrograms = "/agent/authenticated/programs";
constexpr std::string_view kReport = "/agent/authenticated/programs/report-status";

TEST(ProgramStateTest, RowsFollowTheRemoteListAndMatchContainersByExactName) {
  const std::vector<api::DeviceProgram> remote{
      {"p7", "Seven", false}, {"p8", "Eight", false}, {"p9", "Nine", true}, {"p7", "Again", false}};
  const std::map<std::string, deploy::docker_manager::ProgramStatus> local{
      {"p7", {.created = 1700000000, .name = "p7", .state = "running"}},
      {"P8", {.created = 1, .name = "P8", .state = "running"}},
      {"p9", {.created = std::nullopt, .name = "p9", .state = "exited"}},
      {"stray", {.created = 5, .name = "stray", .state = "running"}}};
  const ProgramOverviewResponse report{.programs = compare_program_state(remote, local)};
  EXPECT_EQ(report.to_json(),
            R"({"programs":[{"id":"p7","name":"Seven","state":"running","createdAt":1700000000},)"
            R"({"id":"p8","name":"Eight","state":"not-deployed","createdAt":null},)"
            R"({"id":"p9","name":"Nine","state":"exited","createdAt":null},)"
            R"({"id":"p7","name":"Again","state":"running","createdAt":1700000000}]})");
}

class ProgramStateCheckTest : public testing::Test {
 protected:
  void check(deploy::engine_client::EngineClientFactory engine) {
    testkit::run_task(send_local_program_state_to_cloud({.api = &api_,
                                                         .blocking = pool_.get_executor(),
                                                         .engine = std::move(engine),
                                                         .clock = &clock_}));
  }
  static deploy::engine_client::EngineClientFactory real_engine() {
    return [] {
      return std::make_unique<deploy::engine_client::SocketEngineClient>(
          test_support::test_engine().socket);
    };
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : cloud_.requests()) out.push_back(request.target);
    return out;
  }

  test_support::TempDir dir_;
  fakes::FakeApiServer cloud_;
  fakes::ManualClock clock_;
  settings::AgentSettings settings_ = test_support::agent_settings(dir_, cloud_.base_url());
  net::thread_pool pool_{1};
  api::AgentApi api_{settings_, pool_.get_executor(), fakes::test_transport()};
  test_support::LogCapture log_;
};

TEST_F(ProgramStateCheckTest, ReportsRunningStoppedAndMissingProgramsOfTheRealEngine) {
  const auto running = test_support::unique_container_name("state-running");
  const auto stopped = test_support::unique_container_name("state-stopped");
  test_support::ScopedContainer running_container(running, {"sleep", "1000"}, true);
  test_support::ScopedContainer stopped_container(stopped, {"true"}, true);
  // `true` exits at once; wait until the engine says so.
  for (int i = 0; i < 200 && test_support::container_state(stopped) != "exited"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  const auto created = rows[2].at("createdAt").get<std::int64_t>();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(created, now);
  EXPECT_GT(created, now - 3600);
}

TEST_F(ProgramStateCheckTest, AnEmptyRemoteListSendsNoReport) {
  fakes::FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = R"([{"Names":["/p1"],"State":"running"}])"});
  cloud_.reply("GET", std::string(kPrograms), {.body = R"({"programs":[]})"});
  check([&] { return std::make_unique<fakes::EngineRef>(engine); });
  EXPECT_THAT(targets(), ElementsAre(kPrograms));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ProgramStateCheckTest, WithoutRemoteStateOrContainersNothingIsReported) {
  fakes::FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = "[]"});
  cloud_.reply("GET", std::string(kPrograms), {.status = 401, .body = R"({"message":"expired"})"});
  check([&] { return std::make_unique<fakes::EngineRef>(engine); });
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(
          EndsWith("ERROR: Error: expired\n"),
          EndsWith("ERROR: Could not get remote state, so didn't check local program state.\n")));

  fakes::FakeEngine broken;
  broken.on("GET /containers/json?all=true",
            {.status = 500, .body = R"({"message":"storage gone"})"});
  check([&] { return std::make_unique<fakes::EngineRef>(broken); });
  EXPECT_THAT(
      log_.lines().back(),
      EndsWith("ERROR: Could not list the local containers, so didn't check local program state: "
               "status 500: storage gone\n"));
  EXPECT_THAT(targets(), ElementsAre(kPrograms));
}

TEST_F(ProgramStateCheckTest, ARefusedReportIsLoggedWithTheReplyBody) {
  cloud_.reply("POST", std::string(kReport), {.status = 500, .body = "oops"});
  const ProgramOverviewResponse report{.programs = {{"p1", "One", "running", 5}}};
  EXPECT_FALSE(testkit::run_task(push_local_programs_state_to_cloud(api_, report)));
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(EndsWith(
          "ERROR: ZRV-E10011 - Cannot notify the server of the local system state.. oops\n")));
  cloud_.reply("POST", std::string(kReport), {.status = 200});
  EXPECT_TRUE(testkit::run_task(push_local_programs_state_to_cloud(api_, report)));
}

}  // namespace
}  // namespace vendari::parts::cc::program_state
