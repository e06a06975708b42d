/*
 * Runs whole deployments against a scripted cloud and either a real container engine or a scripted
 * one, then checks what is left behind: requests, container, bundle directory, stored config,
 * channel lines and flag. A test serves a zip, builds a manifest around its URL and hands it to
 * deploy(), which drives the service on a manual clock; traffic(), inspect() and the directory
 * helpers then read the results. The clock, the recorded requests and the programs directory live
 * as long as the fixture, so a second deployment in one test continues from the first. The failure
 * table follows the same path with something broken in each row. A last table checks
 * ensure_trailing_slash by itself.
 */
#include "parts/deploy.hpp"

#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "channel_manager/log_line.hpp"
#include "parts/deploy/engine_api.hpp"
#include "parts/text/encoding.hpp"
#include "testkit/cloud_fixture.hpp"
#include "testkit/fake_engine.hpp"
#include "testkit/recording_channels.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"
#include "testkit/test_engine.hpp"
#include "testkit/zip_builder.hpp"

namespace vendari::parts::deploy {
namespace {

using namespace std::chrono_literals;
using channel_manager::errors::ChannelProviderErr;
using channel_manager::errors::ChannelProviderErrKind;
using channel_manager::manager::ChannelManager;
using engine_client::SocketEngineClient;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
namespace fs = std::filesystem;

// These targets serve twice: the fixture registers replies under them, and the tests build their
// expected traffic from them. They are string views, so each use in a concatenation needs a
// std::string first.
constexpr std::string_view kPrograms = "/agent/authenticated/programs";
constexpr std::string_view kAddLog = "/agent/authenticated/builds/add-log";
constexpr std::string_view kFailed = "/agent/authenticated/builds/set-status/failed";
constexpr std::string_view kCompleted = "/agent/authenticated/builds/set-status/completed";

// Fixture for one program on one device. Settings, manual clock, cloud and thread pool come from
// the base class; this class adds the engine, the manifest and the views of the outcome.
class DeploymentTest : public testkit::CloudFixture {
 public:
  // For the failure table's arrangements.
  using CloudFixture::cloud_;

  DeploymentTest() : CloudFixture(2) {
    settings_.paths.programs_dir = dir_.path() / "programs";
    settings_.paths.docker_socket = testkit::test_engine().socket;
    fs::create_directories(settings_.paths.programs_dir);
    // The default is a program without hard realtime; a test that needs another answer registers
    // its own reply for the same target afterwards.
    cloud_.reply("GET", std::string(kPrograms), {.body = programs_reply(false)});
    // The cloud has to accept log lines and both final statuses, since a test may end in either
    // and the expected traffic tells them apart.
    for (const auto path : {kAddLog, kFailed, kCompleted}) {
      cloud_.reply("POST", std::string(path), {.status = 200});
    }
  }
  // Runs after a failed assertion too, so an aborted test also gives its container name back. The
  // removal's result is dropped because many tests never create a container.
  ~DeploymentTest() override {
    // Named containers outlive the test run otherwise.
    SocketEngineClient engine(testkit::test_engine().socket);
    for (const auto& name : containers_) {
      (void)testkit::run_task(engine_api::remove_container(engine, name));
    }
  }

  // The list is built to catch a wrong lookup. The other program carries the opposite value, and
  // the program's own id appears twice with the last entry holding the wanted one. With false the
  // values are true, true, false, and the first deployment test then expects the image's plain
  // command, so neither the first entry nor the first match may decide.
  std::string programs_reply(bool hard_realtime) const {
    return nlohmann::json{
        {"programs",
         {{{"id", "other"}, {"name", "Other"}, {"hardRealtime", !hard_realtime}},
          {{"id", program_id_}, {"name", "Press"}, {"hardRealtime", true}},
          {{"id", program_id_}, {"name", "Press"}, {"hardRealtime", hard_realtime}}}}}
        .dump();
  }

  // Serves `archive` at a fresh path and gives its URL.
  std::string serve(std::string archive) {
    // The counter goes up before use, so the first archive of a test is /bundles/1.zip and the
    // second /bundles/2.zip. The expected traffic relies on these numbers.
    const std::string target = "/bundles/" + std::to_string(++served_) + ".zip";
    cloud_.reply("GET", target, {.body = std::move(archive)});
    return cloud_.base_url() + target;
  }

  // A complete and valid order with the test registry's real credentials. Tests copy it and spoil
  // single fields. The visible flag, the app URL and the absent icon come back as container
  // labels, the absent icon as "none".
  manifest::DeploymentManifest manifest(std::string bundle_url) const {
    const auto& engine = testkit::test_engine();
    return {.device_name = "Line 3 Press",
            .build_id = "build-42",
            .registry = {.host = engine.registry,
                         .username = engine.username,
                         .password = engine.password},
            .program = {.id = program_id_,
                        .name = "Press Monitor",
                        .bundle_url = std::move(bundle_url),
                        .image_name = engine.registry_image},
            .accessibility = {.is_visible_on_device_app_screen = true,
                              .device_screen_app_url = "http://127.0.0.1:8080/press",
                              .app_icon = std::nullopt}};
  }

  // Runs one deployment to its end, with time moved on whenever everything waits for the clock,
  // then lets the detached line reach the channel. Gives the manual time the deployment took.
  std::chrono::milliseconds deploy(engine_client::EngineClient& engine,
                                   manifest::DeploymentManifest manifest) {
    // The service gets its log sender as a function. This one uses the real send_log but with the
    // manual clock, so its waits are also driven by the loop below and do not cost real time.
    LogSender send_log = [this](SharedChannelManager channels, std::string program_id,
                                std::string line) {
      return channel_manager::log_line::send_log(std::move(channels), std::move(program_id),
                                                 std::move(line), clock_, 500ms);
    };
    DeploymentService service(engine, clock_, settings_, *api(), pool_.get_executor(),
                              testkit::test_transport(), std::move(send_log));
    // Taken before the service starts, because the clock keeps the time of earlier deployments in
    // the same test; only the difference belongs to this one.
    const auto before = clock_.steady_now();
    net::io_context io;
    const auto outcome =
        testkit::spawn_task(io, service.deploy(std::move(manifest), shared_, flag_));
    // Stays empty until the deployment is first seen to have ended, which keeps the first reading
    // from being overwritten on later passes.
    std::optional<std::chrono::milliseconds> took;
    const bool ended = testkit::run_until(
        io,
        [&] {
          // Must come before the clock is advanced. The detached line may still be sleeping after
          // the deployment has ended, and moving the clock for it first would add its wait to the
          // measured time.
          if (outcome->ended && !took) {
            took =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - before);
          }
          // Jumps straight to the next deadline, so a pause of several seconds passes at once.
          // Without this a deployment in its pause would never wake, as nothing else here moves
          // the clock.
          if (clock_.sleepers() > 0) clock_.advance_to_next_deadline();
          // The poll comes last on purpose: it runs handlers that are ready, and a count above
          // zero means one of them may have begun new work or a new sleep. Only a pass with the
          // deployment ended, no sleeper and nothing left to run ends the loop.
          return outcome->ended && clock_.sleepers() == 0 && io.poll() == 0;
        },
        120s);
    EXPECT_TRUE(ended);
    // The outcome is taken only once there is one; after a timeout the expectation above has
    // already failed the test and the time falls back to zero.
    if (ended) outcome->take();
    return took.value_or(0ms);
  }

  // The cloud's traffic as "GET target" and, for build log lines, "info: message".
  std::vector<std::string> traffic() const {
    std::vector<std::string> out;
    for (const auto& request : cloud_.requests()) {
      if (request.target == kAddLog) {
        const auto body = nlohmann::json::parse(request.body);
        // Checked here so that every test that looks at the traffic also proves that its log lines
        // belong to the manifest's build.
        EXPECT_EQ(body.at("buildId"), "build-42");
        out.push_back(body.at("buildLogType").get<std::string>() + ": " +
                      body.at("message").get<std::string>());
      } else {
        out.push_back(request.method + " " + request.target);
      }
    }
    return out;
  }

  // The engine's description of the program's container, or null when there is none.
  nlohmann::json inspect() const {
    SocketEngineClient engine(testkit::test_engine().socket);
    // Asks the real engine by container name, which works because the container is named after the
    // program id. The answer says nothing about containers of the scripted engine.
    const auto reply =
        testkit::run_task(engine.call({.verb = boost::beast::http::verb::get,
                                       .target = "/containers/" + program_id_ + "/json",
                                       .json_body = {},
                                       .headers = {}}));
    // A failed call and any status but 200 both end as JSON null. Tests that need a container
    // therefore assert is_object() before they read fields.
    if (!reply || reply->status != 200) return nullptr;
    return nlohmann::json::parse(reply->body);
  }

  bool flag_value() {
    // The closure is kept in a named variable because a lambda coroutine reads its captures from
    // the closure object, which has to live until the coroutine has finished.
    const auto read = [this]() -> net::awaitable<bool> { co_return *co_await flag_->lock(); };
    return testkit::run_task(read());
  }

  fs::path bundle_dir() const { return settings_.paths.programs_dir / program_id_; }

  // Lists direct children only. That is enough to notice an unpacked or half-downloaded bundle
  // left next to the installed one.
  std::vector<fs::path> programs_dir_entries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(settings_.paths.programs_dir)) {
      entries.push_back(entry.path());
    }
    return entries;
  }

  // Every file below the bundle directory with its bytes.
  std::map<std::string, std::string> bundle_files() const {
    // Keys are paths relative to the bundle, such as "lib/util.py". Being a sorted map, two
    // snapshots compare equal whatever order the directory is walked in.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(bundle_dir())) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), bundle_dir()).string()] = testkit::read_file(entry.path());
      }
    }
    return files;
  }

  // Unique per test object, because the name is visible to the whole engine and containers outlive
  // a test that crashes. The members below are initialised from it, so it has to be declared
  // first.
  std::string program_id_ = testkit::unique_container_name("deploy");
  std::vector<std::string> containers_{program_id_};
  // A plain pointer for looking at the recorder; shared_ owns the object. It must be declared
  // before shared_, whose initialiser wraps this very pointer in the unique_ptr.
  testkit::RecordingChannels* channels_ =
      new testkit::RecordingChannels(testkit::RecordingChannels::Sends::Lines, {program_id_});
  SharedChannelManager shared_ =
      channel_manager::manager::share(std::unique_ptr<ChannelManager>(channels_));
  // Starts as true so that a deployment which sets it to false can be told from one that leaves it
  // alone.
  runtime::SharedFlag flag_ = std::make_shared<runtime::AsyncMutex<bool>>(true);
  int served_ = 0;
};

TEST_F(DeploymentTest, AFirstDeploymentRunsTheProgramFromItsRegistryWithItsBundle) {
  const auto url = serve(testkit::make_zip({{.name = "main.py", .content = "print('v1')"}}));
  SocketEngineClient engine(testkit::test_engine().socket);
  const auto took = deploy(engine, manifest(url));

  const auto container = inspect();
  ASSERT_TRUE(container.is_object());
  // The engine chooses the id, so it is read back from the container and then expected inside the
  // "Starting container" line.
  const auto id = container.at("Id").get<std::string>();
  // The match is exact in content and order: the request is acknowledged before the download, the
  // old program is stopped only after it, and the completed status comes last.
  EXPECT_THAT(
      traffic(),
      ElementsAre("GET " + std::string(kPrograms),
                  "info: [Agent] Received deployment request. Agent version is 1.0.17.",
                  "info: [Agent] Pulling down image from Zorvane's servers. This may take "
                  "some time depending on their size.",
                  "GET /bundles/1.zip", "info: [Agent] Stopping existing program, if required.",
                  "info: [Agent] Starting container " + id + " on device.", "info: [Agent] Done.",
                  "POST " + std::string(kCompleted)));

  // The engine reports container names with a leading slash.
  EXPECT_EQ(container.at("Name"), "/" + program_id_);
  // Started: the image's command (a shell without input) may well have ended since.
  EXPECT_NE(container.at("State").at("Status"), "created");
  const auto& config = container.at("Config");
  // The reference is the registry host and the image name joined by one slash.
  EXPECT_EQ(config.at("Image"),
            testkit::test_engine().registry + "/" + testkit::test_engine().registry_image);
  const auto& labels = config.at("Labels");
  EXPECT_EQ(labels.at("zrv.app.isVisible"), "true");
  EXPECT_EQ(labels.at("zrv.app.appUrl"), "http://127.0.0.1:8080/press");
  EXPECT_EQ(labels.at("zrv.app.appIcon"), "none");
  EXPECT_EQ(labels.at("zrv.app.appName"), "Press Monitor");
  // Without real-time scheduling the image's own command runs.
  EXPECT_EQ(config.at("Cmd"), nlohmann::json::array({"sh"}));
  const auto& host = container.at("HostConfig");
  EXPECT_EQ(host.at("NetworkMode"), "host");
  EXPECT_EQ(host.at("Privileged"), true);
  EXPECT_EQ(host.at("RestartPolicy").at("Name"), "always");
  // An assertion and not an expectation, since the lines below index the first mount.
  ASSERT_EQ(container.at("Mounts").size(), 1u);
  EXPECT_EQ(container.at("Mounts")[0].at("Source"), bundle_dir().string());
  EXPECT_EQ(container.at("Mounts")[0].at("Destination"), "/usr/src/app");
  EXPECT_EQ(container.at("Mounts")[0].at("RW"), true);

  EXPECT_EQ(testkit::read_file(bundle_dir() / "main.py"), "print('v1')");
  // The deployment writes the device name from the manifest into the config file and must keep the
  // agent id that was already there.
  const auto stored = YAML::LoadFile(settings_.paths.config_file.string());
  EXPECT_EQ(stored["device_name"].as<std::string>(), "Line 3 Press");
  EXPECT_EQ(stored["agent_id"].as<std::string>(), "agent-7");
  EXPECT_EQ(channels_->refreshes, 1);
  // ManualClock's wall clock stands at 2024-05-01T12:00:00Z; nothing waited before the line.
  EXPECT_THAT(
      channels_->sent(),
      ElementsAre(program_id_ + " | 2024-05-01T12:00:00+00:00 | ########### Deployment ID build-42 "
                                "Deployed #############"));
  // The flag began as true, so the successful deployment itself cleared it, although there was no
  // old container.
  EXPECT_FALSE(flag_value());
  // The settling pause only: no container was there to remove.
  EXPECT_EQ(took, 3000ms);
}

TEST_F(DeploymentTest, HardRealtimeRunsTheInitScriptUnderRoundRobinScheduling) {
  // Takes the place of the constructor's reply for the same target. Now the program's own entries
  // say true and the other program says false.
  cloud_.reply("GET", std::string(kPrograms), {.body = programs_reply(true)});
  const auto url = serve(testkit::make_zip({{.name = "init.py", .content = "run()"}}));
  SocketEngineClient engine(testkit::test_engine().socket);
  deploy(engine, manifest(url));

  const auto container = inspect();
  ASSERT_TRUE(container.is_object());
  // Round-robin scheduling at priority 99, the highest on Linux, with unbuffered Python output.
  // The whole command replaces the image's own, and the script is init.py, not main.py.
  EXPECT_EQ(container.at("Config").at("Cmd"),
            nlohmann::json::array({"chrt", "-r", "99", "python", "-u", "./init.py"}));
  EXPECT_EQ(container.at("HostConfig").at("Privileged"), true);
  EXPECT_THAT(log_.lines(), testing::Contains(HasSubstr("INFO: Hard realtime enabled.\n")));
}

TEST_F(DeploymentTest, ARedeploymentReplacesTheContainerAndTheBundleAfterTheRemovalPause) {
  SocketEngineClient engine(testkit::test_engine().socket);
  // The first bundle has a file that the second lacks. If the new bundle were merely unpacked over
  // the old one, old.py would survive.
  deploy(engine, manifest(serve(testkit::make_zip(
                     {{.name = "main.py", .content = "v1"}, {.name = "old.py", .content = "o"}}))));
  const auto first = inspect();
  ASSERT_TRUE(first.is_object());

  const auto took =
      deploy(engine, manifest(serve(testkit::make_zip({{.name = "main.py", .content = "v2"}}))));
  const auto second = inspect();
  ASSERT_TRUE(second.is_object());
  // A new id under the same name shows that the container was created anew and not just restarted.
  EXPECT_NE(second.at("Id"), first.at("Id"));
  EXPECT_NE(second.at("State").at("Status"), "created");
  EXPECT_EQ(testkit::read_file(bundle_dir() / "main.py"), "v2");
  EXPECT_FALSE(fs::exists(bundle_dir() / "old.py"));
  // The settling pause of 3000 ms from the first deployment's test plus 8000 ms after the removal
  // of the old container. The line's time below gives 11 seconds as well, but by another sum: 3
  // from the earlier deployment and 8 from the removal pause, as the line goes out before the
  // settling.
  EXPECT_EQ(took, 11000ms);
  // The removal pause came before the line: the wall clock moved with it.
  EXPECT_THAT(channels_->sent().back(), HasSubstr(" | 2024-05-01T12:00:11+00:00 | "));
}

TEST_F(DeploymentTest, AFailedPullDuringARedeploymentLeavesTheRunningProgramAlone) {
  SocketEngineClient engine(testkit::test_engine().socket);
  deploy(engine, manifest(serve(testkit::make_zip({{.name = "main.py", .content = "v1"},
                                                   {.name = "lib/util.py", .content = "u1"}}))));
  const auto first = inspect();
  ASSERT_TRUE(first.is_object());
  // A snapshot of names and bytes, so that a changed, added or lost file is noticed after the
  // failed deployment.
  const auto files = bundle_files();
  ASSERT_EQ(files.size(), 2u);
  // Marks where the second deployment's traffic starts, as the cloud keeps the requests of the
  // first.
  const auto requests_before = cloud_.requests().size();

  auto order = manifest(serve(testkit::make_zip({{.name = "main.py", .content = "v2"}})));
  // Only the pull breaks; the new bundle downloads properly and still must not be installed.
  order.registry.password = "wrong";
  deploy(engine, order);

  const auto after = inspect();
  ASSERT_TRUE(after.is_object());
  // The same id means that the container was neither removed nor replaced.
  EXPECT_EQ(after.at("Id"), first.at("Id"));
  EXPECT_EQ(bundle_files(), files);
  const auto seen = traffic();
  // There is no "Stopping existing program" line: the failure is reported before the old container
  // is touched. The two wildcards are the opening info lines, whose text other tests pin.
  EXPECT_THAT(
      std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(requests_before),
                               seen.end()),
      ElementsAre("GET " + std::string(kPrograms), testing::_, testing::_, "GET /bundles/2.zip",
                  "error: [Agent] Deployment failed. Could not perform image pull step "
                  "successfully.",
                  "POST " + std::string(kFailed)));
  // Nothing is left of the new bundle beside the old one.
  EXPECT_THAT(
      programs_dir_entries(),
      testing::Each(testing::AnyOf(bundle_dir(), settings_.paths.programs_dir / "log_positions")));
}

// What the cloud saw up to the pull and the bundle download.
std::vector<std::string> traffic_until_download(std::string_view bundle_target) {
  return {"GET " + std::string(kPrograms),
          "info: [Agent] Received deployment request. Agent version is 1.0.17.",
          "info: [Agent] Pulling down image from Zorvane's servers. This may take some time "
          "depending on their size.",
          "GET " + std::string(bundle_target)};
}
// Joins the shared beginning of a failed deployment with the row's own ending. The head is taken
// by value, so it can be extended and returned without changing the caller's list.
std::vector<std::string> operator+(std::vector<std::string> head,
                                   const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// One row of the failure table: what to break and what must be seen afterwards. Rows are filled by
// position and leave off trailing fields that keep their defaults, so the order of the fields
// matters and a new one belongs at the end.
struct FailureCase {
  // Also becomes the suffix of the test's name, so it must be unique in the table and use only
  // characters that googletest accepts.
  std::string name;
  // False sends the deployment to the scripted engine, for failures that a real engine cannot be
  // made to produce on demand.
  bool real_engine = true;
  // Changes the manifest, the cloud or the scripted engine of the row.
  std::function<void(DeploymentTest&, manifest::DeploymentManifest&, testkit::FakeEngine&)> arrange;
  std::vector<std::string> traffic;
  // Each is part of a line of the deployment's log, "LEVEL: message".
  std::vector<std::string> log_lines;
  // Whether the new main.py is in place at the end. The swap comes before the container is
  // created, so a failed create or start leaves it installed.
  bool bundle_installed = false;
  // False only where the deployment stops before it stores the manifest's device name.
  bool device_name_stored = true;
  bool logs_restarted = false;  // a container was there to remove
};
// Found by googletest through the row's namespace; a failing test then prints the row's name.
void PrintTo(const FailureCase& row, std::ostream* out) {
  *out << row.name;
}

// Ends before the engine's own explanation, whose wording is not pinned.
const std::string kPullRefused =
    "ERROR: Unexpected error while pulling image vendari-test/busybox:latest: ";
const std::string kPulled = "INFO: Successfully pulled image: vendari-test/busybox:latest";
const std::string kDownloadFailed = "ERROR: Failed to download ZIP: ";
// Cut off before the program id, which differs from test to test and cannot be part of a constant.
const std::string kDownloaded = "INFO: Bundle downloaded successfully for program ";

class DeploymentFailure : public DeploymentTest, public testing::WithParamInterface<FailureCase> {
 protected:
  // An engine that pulls, creates and starts whatever it is asked for.
  void script_success(testkit::FakeEngine& engine, const std::string& reference) const {
    // An empty list means there is no old container to remove.
    engine.on("GET /containers/json?all=true", {.body = "[]"});
    engine.on("POST /images/create?fromImage=" + reference + "&tag=",
              {.body = R"({"status":"Downloaded newer image"})"
                       "\n"});
    // This id comes back in the "Starting container" line, which the StartFails row expects as
    // c0ffee.
    engine.on("POST /containers/create?name=" + program_id_,
              {.status = 201, .body = R"({"Id":"c0ffee"})"});
    engine.on("POST /containers/" + program_id_ + "/start", {.status = 204});
  }
};

TEST_P(DeploymentFailure, ReportsWhatFailedAndLeavesTheDeviceAsTheRowSays) {
  const auto& row = GetParam();
  auto order = manifest(serve(testkit::make_zip({{.name = "main.py", .content = "new"}})));
  testkit::FakeEngine fake;
  script_success(fake, order.registry.host + "/" + order.program.image_name);
  // Has to follow script_success(), because a row replaces single answers of the working script,
  // and has to come before deploy(), which uses the changed order.
  row.arrange(*this, order, fake);
  SocketEngineClient real(testkit::test_engine().socket);
  if (row.real_engine) {
    deploy(real, order);
  } else {
    deploy(fake, order);
  }

  EXPECT_THAT(traffic(), ElementsAreArray(row.traffic));
  for (const auto& line : row.log_lines) {
    EXPECT_THAT(log_.lines(), testing::Contains(HasSubstr(line)));
  }
  // Asked only for the real engine, since inspect() does not see the scripted one.
  if (row.real_engine) {
    EXPECT_TRUE(inspect().is_null());
  }
  // Each archive of this table holds main.py, and the directory starts out empty, so the file's
  // presence alone shows whether the bundle was installed.
  EXPECT_EQ(fs::exists(bundle_dir() / "main.py"), row.bundle_installed);
  EXPECT_THAT(
      programs_dir_entries(),
      testing::Each(testing::AnyOf(bundle_dir(), settings_.paths.programs_dir / "log_positions")));
  const auto stored = YAML::LoadFile(settings_.paths.config_file.string());
  EXPECT_EQ(stored["device_name"].IsDefined(), row.device_name_stored);
  // No container was started: nothing reached the program's channel.
  EXPECT_TRUE(channels_->sent().empty());
  // The flag starts as true and is cleared only in the row where an old container was found, even
  // though removing it failed.
  EXPECT_EQ(flag_value(), !row.logs_restarted);
}

const std::string kUnbundleFailed =
    "error: [Agent] Deployment failed. Could not perform un-bundle step successfully.";
const std::string kPullFailed =
    "error: [Agent] Deployment failed. Could not perform image pull step successfully.";
const std::string kStopping = "info: [Agent] Stopping existing program, if required.";

// Rows that fail in the download or the pull use the real engine; create, removal and start
// failures are scripted. In each row but NoDevicePrograms the traffic ends with an error line and
// the failed status.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeploymentFailure,
    testing::Values(
        FailureCase{"BundleFails",
                    true,
                    [](DeploymentTest&, manifest::DeploymentManifest& order, testkit::FakeEngine&) {
                      // Added after the archive was registered, so the cloud has no reply for the
                      // new target. The successful pull in the log shows that the failed download
                      // did not stop it.
                      order.program.bundle_url += ".missing";
                    },
                    traffic_until_download("/bundles/1.zip.missing") +
                        std::vector<std::string>{kUnbundleFailed, "POST " + std::string(kFailed)},
                    {kDownloadFailed, kPulled}},
        FailureCase{"PullFailsWithWrongCredentials",
                    true,
                    [](DeploymentTest&, manifest::DeploymentManifest& order, testkit::FakeEngine&) {
                      order.registry.password = "wrong";
                    },
                    traffic_until_download("/bundles/1.zip") +
                        std::vector<std::string>{kPullFailed, "POST " + std::string(kFailed)},
                    {kPullRefused, kDownloaded}},
        FailureCase{"BothFailAndOnlyTheBundleIsReported",
                    true,
                    [](DeploymentTest&, manifest::DeploymentManifest& order, testkit::FakeEngine&) {
                      order.program.bundle_url += ".missing";
                      order.registry.password = "wrong";
                    },
                    traffic_until_download("/bundles/1.zip.missing") +
                        std::vector<std::string>{kUnbundleFailed, "POST " + std::string(kFailed)},
                    // Neither step cut the other short.
                    {kDownloadFailed, kPullRefused}},
        FailureCase{"NoDevicePrograms",
                    true,
                    [](DeploymentTest& test, manifest::DeploymentManifest&, testkit::FakeEngine&) {
                      // Without the program list the deployment ends at once: one request, no
                      // build log line, not even a failed status, and no device name stored.
                      test.cloud_.reply("GET", std::string(kPrograms), {.status = 500});
                    },
                    {"GET " + std::string(kPrograms)},
                    {"ERROR: Could not get device programs."},
                    false,
                    false},
        FailureCase{
            "CreateFails",
            false,
            [](DeploymentTest& test, manifest::DeploymentManifest&, testkit::FakeEngine& engine) {
              // Replaces only the create answer. By then the bundle has been swapped in, hence the
              // true at the end of the row.
              engine.on("POST /containers/create?name=" + test.program_id_,
                        {.status = 500, .body = R"({"message":"no space left"})"});
            },
            traffic_until_download("/bundles/1.zip") +
                std::vector<std::string>{
                    kStopping, "error: [Agent] Deployment failed. Could not create the container.",
                    "POST " + std::string(kFailed)},
            {"ERROR: Failed to create container: status 500: no space left"},
            true},
        FailureCase{
            "RemovalFailsAndTheOldBundleStays",
            false,
            [](DeploymentTest& test, manifest::DeploymentManifest&, testkit::FakeEngine& engine) {
              // The pieces join to a list with one running container whose name is the program id
              // behind a slash, which is the form the deployment has to recognise.
              engine.on(
                  "GET /containers/json?all=true",
                  {.body = R"([{"Names":["/)" + test.program_id_ + R"("],"State":"running"}])"});
              // The deployment goes on after this failure but does not install the new bundle, as
              // the old container may still be using the directory. The create then meets the
              // taken name and gets 409, and that is the failure the cloud hears about.
              engine.on("DELETE /containers/" + test.program_id_ + "?force=true&v=false&link=false",
                        {.status = 500, .body = R"({"message":"device busy"})"});
              engine.on("POST /containers/create?name=" + test.program_id_,
                        {.status = 409, .body = R"({"message":"name in use"})"});
            },
            traffic_until_download("/bundles/1.zip") +
                std::vector<std::string>{
                    kStopping, "error: [Agent] Deployment failed. Could not create the container.",
                    "POST " + std::string(kFailed)},
            {"ERROR: Failed to remove container ", "WARN: The new bundle of program ",
             "ERROR: Failed to create container: status 409: name in use"},
            false,
            true,
            true},
        FailureCase{
            "StartFails",
            false,
            [](DeploymentTest& test, manifest::DeploymentManifest&, testkit::FakeEngine& engine) {
              // The create still succeeds, so its id is announced before the error about the
              // start.
              engine.on("POST /containers/" + test.program_id_ + "/start",
                        {.status = 500, .body = R"({"message":"no such device"})"});
            },
            traffic_until_download("/bundles/1.zip") +
                std::vector<std::string>{
                    kStopping, "info: [Agent] Starting container c0ffee on device.",
                    "error: [Agent] Deployment failed. Could not start the container.",
                    "POST " + std::string(kFailed)},
            {"ERROR: Failed to start container: status 500: no such device"},
            true}),
    [](const testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

// The image name stands alone, and the credentials name no server; the engine resolves the name
// as it resolves any name without a registry.
TEST_F(DeploymentTest, AnEmptyRegistryHostPullsTheImageNameAlone) {
  auto order = manifest(serve(testkit::make_zip({{.name = "main.py", .content = "new"}})));
  // With no host there must be no leading slash either: the reference is the image name itself,
  // not "/" followed by it.
  order.registry.host = "";
  testkit::FakeEngine engine;
  engine.on("GET /containers/json?all=true", {.body = "[]"});
  const std::string pull = "POST /images/create?fromImage=" + order.program.image_name + "&tag=";
  engine.on(pull, {.body = "{\"status\":\"Downloaded newer image\"}\n"});
  engine.on("POST /containers/create?name=" + program_id_,
            {.status = 201, .body = R"({"Id":"c0ffee"})"});
  engine.on("POST /containers/" + program_id_ + "/start", {.status = 204});
  deploy(engine, order);

  const auto pulled = engine.last(pull);
  ASSERT_TRUE(pulled.has_value());
  ASSERT_EQ(pulled->headers.size(), 1u);
  // The header is compared as encoded text, so key order counts. The JSON library sorts object
  // keys when it dumps, which makes the order written here irrelevant.
  const nlohmann::json credentials{{"username", order.registry.username},
                                   {"password", order.registry.password},
                                   {"serveraddress", ""}};
  EXPECT_EQ(pulled->headers[0].value, text::encoding::encode_base64url(credentials.dump()));
  const auto created = engine.last("POST /containers/create?name=" + program_id_);
  ASSERT_TRUE(created.has_value());
  // The container must be created from the same bare name that was pulled, or the engine would
  // look for a different image.
  EXPECT_EQ(nlohmann::json::parse(*created->json_body).at("Image"), order.program.image_name);
  EXPECT_EQ(traffic().back(), "POST " + std::string(kCompleted));
}

// Input and expected result for ensure_trailing_slash; the name becomes the test's suffix.
struct SlashCase {
  std::string name;
  std::string text;
  std::string expected;
};
void PrintTo(const SlashCase& row, std::ostream* out) {
  *out << row.name;
}

class TrailingSlash : public testing::TestWithParam<SlashCase> {};

TEST_P(TrailingSlash, IsAddedOnlyWhereNoSeparatorEnds) {
  EXPECT_EQ(ensure_trailing_slash(GetParam().text), GetParam().expected);
}

// Empty text stays empty, which is what lets an image without a registry host keep its bare name.
// A backslash counts as a separator too. Only the very last character is looked at: "a/ " ends in
// a space and becomes "a/ /".
INSTANTIATE_TEST_SUITE_P(
    DeploymentTest, TrailingSlash,
    testing::Values(SlashCase{"Empty", "", ""},
                    SlashCase{"Host", "registry.example:5000", "registry.example:5000/"},
                    SlashCase{"Slash", "registry.example/", "registry.example/"},
                    SlashCase{"Backslash", "C:\\app\\", "C:\\app\\"},
                    SlashCase{"SlashInside", "a/b", "a/b/"}, SlashCase{"OnlyASlash", "/", "/"},
                    SlashCase{"TrailingSpace", "a/ ", "a/ /"}),
    [](const testing::TestParamInfo<SlashCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::parts::deploy
