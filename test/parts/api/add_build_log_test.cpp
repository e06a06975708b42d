/*
 * Drives the build reports against a fake cloud: each test sets the replies, runs the task to its
 * end and then compares the requests received, the log lines or both. The returned value only
 * tells whether an answer came back; a refusal by the cloud is still a value and shows in the log
 * alone. An error line causes a second request that marks the build failed, but only once the
 * first has been accepted.
 */
#include "parts/api/add_build_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/cloud_fixture.hpp"
#include "testkit/run_task.hpp"

namespace vendari::parts::api::add_build_log {
namespace {

using testing::ElementsAre;
using testing::EndsWith;

constexpr std::string_view kAddLog = "/agent/authenticated/builds/add-log";
constexpr std::string_view kFailed = "/agent/authenticated/builds/set-status/failed";
constexpr std::string_view kCompleted = "/agent/authenticated/builds/set-status/completed";

class BuildLogTest : public testkit::CloudFixture {
 protected:
  ReportResult add_log(std::string text, bool is_error) {
    return testkit::run_task(
        add_log_to_build_deployment(*api(), "build-9", std::move(text), is_error));
  }
  // Paths in the order received, so a test can check sequence and count together.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : cloud_.requests()) out.push_back(request.target);
    return out;
  }
};

TEST_F(BuildLogTest, ALineIsPostedOnceWithItsPrefixAndEscaping) {
  cloud_.reply("POST", std::string(kAddLog), {.body = "{}"});
  const std::string text = "Pulling \"app\"\nline two \\ done";
  EXPECT_TRUE(add_log(text, false).has_value());

  const auto seen = cloud_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Compared as text, not as parsed JSON, to fix the key order and the escaping as well. The
  // [Agent] prefix goes into the message sent, while the log line carries the text without it,
  // line break included.
  EXPECT_EQ(
      seen[0].body,
      R"({"buildId":"build-9","buildLogType":"info","message":"[Agent] Pulling \"app\"\nline two \\ done"})");
  EXPECT_EQ(seen[0].headers.at("agent-secret"), "s3cr3t");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_THAT(log_.lines(),
              ElementsAre(EndsWith("INFO: Informed cloud of build log message: " + text + "\n")));
}

TEST_F(BuildLogTest, AnAcceptedErrorLineMarksTheBuildFailedExactlyOnce) {
  cloud_.reply("POST", std::string(kAddLog), {.body = "{}"});
  cloud_.reply("POST", std::string(kFailed), {.body = "{}"});
  EXPECT_TRUE(add_log("Deployment failed.", true).has_value());
  EXPECT_THAT(targets(), ElementsAre(kAddLog, kFailed));
  EXPECT_EQ(nlohmann::json::parse(cloud_.requests()[0].body).at("buildLogType"), "error");
  EXPECT_EQ(cloud_.requests()[1].body, R"({"buildId":"build-9"})");
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(EndsWith("INFO: Informed cloud of build log message: Deployment failed.\n"),
                  EndsWith("INFO: Informed cloud of build deployment failure.\n")));
}

TEST_F(BuildLogTest, ARefusedErrorLineIsLoggedAndSendsNoStatus) {
  // Only exactly 200 counts as accepted.
  cloud_.reply("POST", std::string(kAddLog), {.status = 201, .body = "created?"});
  // True although the cloud refused: the 201 and its body appear only in the log line.
  EXPECT_TRUE(add_log("Deployment failed.", true).has_value());
  EXPECT_THAT(targets(), ElementsAre(kAddLog));
  EXPECT_THAT(log_.lines(), ElementsAre(EndsWith("ERROR: Could not inform cloud of build log "
                                                 "message; 201, created?: Deployment failed.\n")));
}

TEST_F(BuildLogTest, StatusChangesLogTheirOutcome) {
  cloud_.reply("POST", std::string(kCompleted), {.status = 500, .body = "oops"});
  cloud_.reply("POST", std::string(kFailed), {.status = 200});
  EXPECT_TRUE(testkit::run_task(mark_build_deployment_as_completed(*api(), "b1")).has_value());
  // Set after the first completion has been answered with 500, so the second call gets 200. A 200
  // without a body is enough to count as accepted.
  cloud_.reply("POST", std::string(kCompleted), {.status = 200});
  EXPECT_TRUE(testkit::run_task(mark_build_deployment_as_completed(*api(), "b1")).has_value());
  EXPECT_TRUE(testkit::run_task(mark_build_deployment_as_failed(*api(), "b1")).has_value());
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(
          EndsWith("ERROR: Could not inform cloud of build deployment completion; 500, oops.\n"),
          EndsWith("INFO: Informed cloud of build deployment completion.\n"),
          EndsWith("INFO: Informed cloud of build deployment failure.\n")));
}

TEST_F(BuildLogTest, AnUnreachableCloudFailsSilently) {
  // The address must be changed before the client is built from these settings. Nothing is
  // expected to listen on port 9 of the loopback address, so the connection fails and the error
  // result is the only trace.
  settings_.endpoints.api_base_url = "https://127.0.0.1:9";
  AgentApi unreachable(settings_, pool_.get_executor(), testkit::test_transport());
  EXPECT_FALSE(testkit::run_task(
                   add_log_to_build_deployment(unreachable, "build-9", "Deployment failed.", true))
                   .has_value());
  EXPECT_FALSE(
      testkit::run_task(mark_build_deployment_as_completed(unreachable, "b1")).has_value());
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace vendari::parts::api::add_build_log
