/*
 * Drives deploy requests through the real request table into the deployment code, with a scripted
 * cloud in place of the real one. Each test sends request text with send(), then checks the
 * requests the cloud received, the log lines and, for rejected manifests, the config file on disk.
 * Requests enter at parse_and_switch_message, so neither frame nor acknowledgement is involved
 * here.
 */
#include "parts/cc/deployment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "parts/cc.hpp"
#include "testkit/cloud_fixture.hpp"
#include "testkit/fake_engine.hpp"
#include "testkit/run_task.hpp"
#include "testkit/shared_parts.hpp"

namespace vendari::parts::cc::deployment {
namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;

class DeploymentRequestTest : public testkit::CloudFixture {
 protected:
  dispatch::RequestHandlers handlers() {
    const auto shared = parts_.shared();
    return request_handlers(shared);
  }
  void send(const std::string& request) {
    // The table from handlers() is a temporary that lives until run_task returns, so it outlasts
    // the request being run.
    testkit::run_task(dispatch::parse_and_switch_message(request, handlers()));
  }

  // Built from members of the base fixture, which are constructed before this one.
  testkit::SharedParts parts_{settings_, clock_, pool_.get_executor(), pool_.get_executor()};
};

constexpr std::string_view kManifest =
    R"({"deviceName":"Line 3 Press","buildId":"b-1",)"
    R"("registry":{"host":"","username":"","password":""},)"
    R"("program":{"id":"p1","name":"Press","bundleUrl":"https://127.0.0.1:1/b.zip",)"
    R"("imageName":"img"},"accessibility":{"isVisibleOnDeviceAppScreen":false}})";

// The request reaches the deployment, which starts by asking the cloud for the device's
// programs; without them it ends there.
TEST_F(DeploymentRequestTest, TheRequestTableHandsADeployRequestToTheDeployment) {
  // The reply has to be in place before send(), because the deployment asks for it while send()
  // runs.
  cloud_.reply("GET", "/agent/authenticated/programs", {.status = 500});
  send(R"({"type":"deploy:advise","data":)" + std::string(kManifest) + "}");
  // Exactly one request: after the failed reply there is neither a retry nor a later step.
  ASSERT_EQ(cloud_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests()[0].target, "/agent/authenticated/programs");
  EXPECT_THAT(log_.lines(),
              ElementsAre(EndsWith("INFO: Parsing manifest as part of advisory to start "
                                   "deployment.\n"),
                          HasSubstr("ERROR: Error: ZRV-E10002 - "),
                          EndsWith("ERROR: Could not get device programs.\n")));
}

TEST_F(DeploymentRequestTest, AnUndecodableManifestIsLoggedAndChangesNothing) {
  // In turn: an object without a buildId, a value that is no object, and a deviceName of the wrong
  // type.
  for (const std::string data :
       {R"({"deviceName":"d"})", R"("text")", R"({"deviceName":1,"buildId":"b"})"}) {
    SCOPED_TRACE(data);
    send(R"({"type":"deploy:advise","data":)" + data + "}");
  }
  // A key named twice makes the whole request unreadable for the deployment.
  send(R"({"type":"deploy:advise","data":{"deviceName":"a","deviceName":"b"}})");
  EXPECT_TRUE(cloud_.requests().empty());
  // Three requests from the loop and the one with the repeated key, each logging a single line.
  EXPECT_EQ(log_.lines().size(), 4u);
  for (const auto& line : log_.lines()) {
    EXPECT_THAT(line, EndsWith("ERROR: Got an advisory to start deployment but could not "
                               "deserialize the request.\n"));
  }
  // Read back from disk, as some of the rejected requests did carry a device name that must not be
  // saved. LoadFile throws if the file is absent, so the config file has to exist.
  EXPECT_FALSE(YAML::LoadFile(settings_.paths.config_file.string())["device_name"].IsDefined());
}

}  // namespace
}  // namespace vendari::parts::cc::deployment
