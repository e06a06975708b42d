#include "parts/cc/program_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parts/cc.hpp"
#include "parts/log_positions.hpp"
#include "parts/runtime/clock.hpp"
#include "testkit/fake_engine.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/manual_clock.hpp"
#include "testkit/no_channels.hpp"
#include "testkit/run_task.hpp"
#include "testkit/shared_parts.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_engine.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::parts::cc::program_control {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testkit::run_task;

struct DecodeCase {
  std::string name;
  std::string payload;
  std::optional<std::string> program_id;
};
void PrintTo(const DecodeCase& row, std::ostream* out) {
  *out << row.name;
}

class ProgramMessages : public testing::TestWithParam<DecodeCase> {};

TEST_P(ProgramMessages, NeedAnObjectWithAStringProgramId) {
  const auto decoded = decode_program_message(nlohmann::json::parse(GetParam().payload));
  EXPECT_EQ(decoded.has_value(), GetParam().program_id.has_value());
  if (decoded && GetParam().program_id) {
    EXPECT_EQ(decoded->program_id, *GetParam().program_id);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ProgramControlTest, ProgramMessages,
    testing::Values(DecodeCase{"Plain", R"({"programId":"p1"})", "p1"},
                    DecodeCase{"ExtraKeysAreSkipped", R"({"programId":"p1","force":true})", "p1"},
                    DecodeCase{"AString", R"("p1")", std::nullopt},
                    DecodeCase{"Missing", R"({"id":"p1"})", std::nullopt},
                    DecodeCase{"ANumber", R"({"programId":7})", std::nullopt},
                    DecodeCase{"Null", "null", std::nullopt}),
    [](const testing::TestParamInfo<DecodeCase>& row) { return row.param.name; });

// The handlers as the dispatcher runs them, on a scripted engine.
class ProgramControlTest : public testing::Test {
 protected:
  ProgramControlTest() {
    parts_.settings.paths.programs_dir = dir_.path();  // the positions in log_positions/
    parts_.settings.timings.container_removal_pause = std::chrono::seconds(8);
    parts_.engine = [this]() -> std::unique_ptr<deploy::engine_client::EngineClient> {
      ++clients_made_;
      return std::make_unique<testkit::EngineRef>(engine_);
    };
  }
  cc_global::Shared shared() { return parts_.shared(); }

  testkit::TempDir dir_;
  testkit::ManualClock clock_;
  testkit::FakeEngine engine_;
  net::thread_pool blocking_{1};
  int clients_made_ = 0;
  testkit::SharedParts parts_{{}, clock_, blocking_.get_executor(), blocking_.get_executor()};
  testkit::LogCapture log_;
};

TEST_F(ProgramControlTest, UndecodableRequestsAreRefusedWithTheirOwnLine) {
  const nlohmann::json payload = "p1";
  run_task(handle_start_program_message(payload, shared()));
  run_task(handle_stop_program_message(payload, shared()));
  run_task(handle_remove_program_message(payload, shared()));
  EXPECT_EQ(clients_made_, 0);
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(
          HasSubstr(
              "ERROR: Got an advisory to start a program but could not deserialize the request.\n"),
          HasSubstr(
              "ERROR: Got an advisory to stop a program but could not deserialize the request.\n"),
          HasSubstr("ERROR: Got an advisory to remove a docker program but could not deserialize "
                    "the request.\n")));
}

TEST_F(ProgramControlTest, IdentifiersThatCannotNameAContainerAreRefused) {
  for (const std::string id : {"../p1", "a/b", "", "..", "x:y"}) {
    run_task(handle_start_program_message({{"programId", id}}, shared()));
  }
  EXPECT_EQ(clients_made_, 0);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR: The program identifier \"../p1\" cannot name a "
                                  "container; the request is refused."));
}

TEST_F(ProgramControlTest, StartAndStopOfAProgramWithoutContainerOnlyAnnounceThemselves) {
  engine_.on("GET /containers/json?all=true", {.body = "[]"});
  run_task(handle_start_program_message({{"programId", "p1"}}, shared()));
  run_task(handle_stop_program_message({{"programId", "p1"}}, shared()));
  run_task(handle_remove_program_message({{"programId", "p1"}}, shared()));
  EXPECT_THAT(engine_.requests(),
              ElementsAre("GET /containers/json?all=true", "GET /containers/json?all=true",
                          "GET /containers/json?all=true"));
  EXPECT_EQ(clients_made_, 3);
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("INFO: Attempting to start program 'p1'."),
                                        HasSubstr("INFO: Attempting to stop program 'p1'."),
                                        HasSubstr("INFO: Attempting to remove container p1."),
                                        HasSubstr("INFO: No container with name p1 found.")));
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(ProgramControlTest, IdentifiersAreEscapedInLogLines) {
  engine_.on("GET /containers/json?all=true", {.body = "[]"});
  run_task(handle_start_program_message({{"programId", "p1\x1b[2J\nERROR x"}}, shared()));
  run_task(handle_stop_program_message({{"programId", "p1\x1b[2J\nERROR x"}}, shared()));
  EXPECT_THAT(log_.lines(),
              ElementsAre(HasSubstr("INFO: Attempting to start program 'p1\\x1b[2J\\nERROR x'.\n"),
                          HasSubstr("INFO: Attempting to stop program 'p1\\x1b[2J\\nERROR x'.\n")));
}

// The whole road from a request text to a real container.
TEST(ProgramControlDispatchTest, RequestsStartStopAndRemoveRealContainers) {
  testkit::TempDir dir;
  settings::AgentSettings settings;
  settings.paths.docker_socket = testkit::test_engine().socket;
  settings.paths.programs_dir = dir.path();
  settings.timings.container_removal_pause = std::chrono::milliseconds(1);
  runtime::SystemClock clock;
  net::thread_pool blocking(1);
  // The REST client is never reached here: no overview request is sent.
  testkit::SharedParts parts(settings, clock, blocking.get_executor(), blocking.get_executor());
  parts.engine = deploy::engine_client::socket_engine_factory(
      settings.paths.docker_socket, settings.timings.engine_request_limit);
  const auto shared = parts.shared();
  const auto handlers = request_handlers(shared);

  const auto name = testkit::unique_container_name("control");
  testkit::ScopedContainer container(
      name, {"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 0.1; done"});
  const auto send = [&](const std::string& type, const std::string& data) {
    run_task(dispatch::parse_and_switch_message(R"({"type":")" + type + R"(","data":)" + data + "}",
                                                handlers));
  };
  const std::string request = R"({"programId":")" + name + R"("})";

  send("request:start-program", request);
  EXPECT_EQ(testkit::container_state(name), "running");
  const auto positions =
      log_positions::LogPositions::load(settings::log_positions_dir(settings.paths), name);
  ASSERT_TRUE(positions.has_value());
  EXPECT_TRUE(positions->get_timestamp(name).has_value());

  send("request:stop-program", request);
  EXPECT_EQ(testkit::container_state(name), "exited");

  testkit::LogCapture log;
  // A doubled key cannot be read one way: the request is refused, the container stays.
  send("request:remove-program", R"({"programId":")" + name + R"(","programId":"other"})");
  EXPECT_EQ(testkit::container_state(name), "exited");
  EXPECT_THAT(log.lines(),
              ElementsAre(HasSubstr("ERROR: Got an advisory to remove a docker program but could "
                                    "not deserialize the request.")));

  send("request:remove-program", request);
  EXPECT_EQ(testkit::container_state(name), "");
}

}  // namespace
}  // namespace vendari::parts::cc::program_control
