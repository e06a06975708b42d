// Overhead and peak memory of whole deployments through DeploymentService (see bench/deploy.sh,
// which starts the engine, the registry and a stand-in cloud that serves the bundles):
//   deploy_bench ENGINE_JSON CLOUD_URL WORK_DIR --sizes 50,200 [--rounds N] [--image NAME]
// A first deployment of CLOUD_URL/bundles/warmup.zip creates the program; every measured one is
// a redeployment of it, of CLOUD_URL/bundles/SIZE.zip, so the old container is removed on the
// way. The pause before the removal is set to zero; the settling pause after the start keeps
// its production length, because the old bundle's files are deleted during it, and is
// subtracted from the overhead like the pull and the bundle step.
// The pull and the bundle step (download and unpack) are timed from the log lines that open and
// close them; they run side by side, so the overhead is the deployment's wall time minus the
// longer of the two. The overhead is split further by the log lines around the container's
// removal, the bundle's installation (the old bundle moved aside, the new one renamed in)
// and the new container's creation and start; "other" is the rest: the cloud calls, the
// configuration file and whatever lies between the steps.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "bench_support.hpp"
#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/constants.hpp"
#include "parts/deploy.hpp"
#include "parts/deploy/engine_api.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/logging.hpp"
#include "parts/network/tls.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime/clock.hpp"
#include "testkit/engine_description.hpp"
#include "testkit/no_channels.hpp"
#include "testkit/run_task.hpp"

namespace {

using namespace vendari;
using namespace vendari::parts;
using bench::status_kb;
using Clock = std::chrono::steady_clock;

// The log lines that open and close the timed steps, as the pipeline writes them.
enum class Mark {
  PullStarted,
  PullEnded,
  BundleStarted,
  BundleEnded,
  RemovalStarted,
  RemovalEnded,
  BindSet,
  ContainerStarted
};

const std::vector<std::pair<std::string, Mark>>& mark_texts() {
  static const std::vector<std::pair<std::string, Mark>> texts{
      {"Attempting to pull image", Mark::PullStarted},
      {"Successfully pulled image", Mark::PullEnded},
      {"About to process bundle file", Mark::BundleStarted},
      {"File extraction complete", Mark::BundleEnded},
      {"Attempting to remove container", Mark::RemovalStarted},
      {"Successfully removed container", Mark::RemovalEnded},
      {"Setting bind path to", Mark::BindSet},
      {"Container started successfully.", Mark::ContainerStarted}};
  return texts;
}

// An output of every module logger that notes when each of the lines above was written.
class MarkTimes final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  std::optional<Clock::time_point> at(Mark mark) {
    std::lock_guard lock(mutex_);
    const auto found = seen_.find(mark);
    if (found == seen_.end()) return std::nullopt;
    return found->second;
  }

 protected:
  // Called under the base sink's mutex, which is `mutex_`.
  void sink_it_(const spdlog::details::log_msg& message) override {
    const auto now = Clock::now();
    const std::string_view payload(message.payload.data(), message.payload.size());
    for (const auto& [text, mark] : mark_texts()) {
      if (payload.starts_with(text)) seen_.emplace(mark, now);
    }
  }
  void flush_() override {}

 private:
  std::map<Mark, Clock::time_point> seen_;
};

// Starts a new peak: the kernel sets VmHWM back to the present resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double mb(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Round {
  double total = 0;
  double pull = 0;
  double bundle = 0;
  double overhead = 0;
  // Parts of the overhead: the old container's removal, the new bundle put in place of the old
  // one, and the new container's creation and start.
  double removal = 0;
  double install = 0;
  double start = 0;
  long resident_before_kb = 0;
  long peak_kb = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("deployment overhead and peak memory benchmark");
  std::string engine_file;
  std::string cloud_url;
  std::string work_dir;
  std::vector<std::string> sizes{"50", "200"};
  std::string image;
  int rounds = 3;
  app.add_option("engine", engine_file, "engine.json of scripts/test-engine.sh")->required();
  app.add_option("cloud", cloud_url, "the stand-in cloud's base URL")->required();
  app.add_option("work", work_dir, "holds the configuration file and the programs")->required();
  app.add_option("--sizes", sizes, "bundle names under /bundles/, without .zip")->delimiter(',');
  app.add_option("--rounds", rounds, "deployments of each bundle");
  app.add_option("--image", image, "the program's image in the registry (default: the engine's)");
  CLI11_PARSE(app, argc, argv);
  logging::install(constants::LogLevel::Info);
  const auto marks = std::make_shared<MarkTimes>();
  logging::add_output(marks);

  const auto engine_description = testkit::read_engine_description(engine_file);
  if (image.empty()) image = engine_description.registry_image;
  const std::filesystem::path work(work_dir);
  std::filesystem::create_directories(work / "config");
  std::filesystem::create_directories(work / "programs");
  std::ofstream(work / "config/default.yml") << "agent_id: bench-agent\nagent_secret: bench\n";

  settings::AgentSettings settings;
  settings.endpoints.api_base_url = cloud_url;
  settings.paths.config_file = work / "config/default.yml";
  settings.paths.docker_socket = engine_description.socket;
  settings.paths.programs_dir = work / "programs";
  settings.timings.container_removal_pause = std::chrono::milliseconds(0);

  net::thread_pool blocking(2);
  const network::transport::Transport transport{
      .tls = network::tls::make_client_context(network::tls::ca_locations_from(
          std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"))),
      .proxies = std::make_shared<const network::proxy::ProxySettings>()};
  auto api = std::make_shared<api::AgentApi>(settings, blocking.get_executor(), transport);
  deploy::engine_client::SocketEngineClient engine(engine_description.socket);
  runtime::SystemClock clock;
  // The cloud's side of the program's log channel, which takes every line.
  deploy::LogSender send_log = [](deploy::SharedChannelManager, std::string,
                                  std::string) -> net::awaitable<deploy::ChannelResult> {
    co_return deploy::ChannelResult();
  };
  deploy::DeploymentService service(engine, clock, settings, *api, blocking.get_executor(),
                                    transport, std::move(send_log));
  auto channels = channel_manager::manager::share(std::make_unique<testkit::NoChannels>());
  auto program_logs_current = std::make_shared<runtime::AsyncMutex<bool>>(true);

  const auto manifest = [&](const std::string& bundle) {
    return manifest::DeploymentManifest{
        .device_name = "Bench Device",
        .build_id = "bench-build",
        .registry = {.host = engine_description.registry,
                     .username = engine_description.username,
                     .password = engine_description.password},
        .program = {.id = "vendari-bench-deploy",
                    .name = "Bench",
                    .bundle_url = cloud_url + "/bundles/" + bundle + ".zip",
                    .image_name = image},
        .accessibility = {.is_visible_on_device_app_screen = false,
                          .device_screen_app_url = std::nullopt,
                          .app_icon = std::nullopt}};
  };
  // One redeployment of the running program; nothing when the program did not run before it
  // or one of its steps did not log its end.
  const auto deploy_once = [&](const std::string& bundle) -> std::optional<Round> {
    const auto before =
        testkit::run_task(deploy::engine_api::inspect_container(engine, "vendari-bench-deploy"));
    if (!before || !before->running) {
      std::cerr << "the program does not run before its redeployment\n";
      return std::nullopt;
    }
    marks->clear();
    Round round{.resident_before_kb = status_kb("VmRSS")};
    reset_peak();
    const auto started = Clock::now();
    testkit::run_task(service.deploy(manifest(bundle), channels, program_logs_current));
    const auto ended = Clock::now();
    round.peak_kb = status_kb("VmHWM");
    const auto pull_started = marks->at(Mark::PullStarted);
    const auto pull_ended = marks->at(Mark::PullEnded);
    const auto bundle_started = marks->at(Mark::BundleStarted);
    const auto bundle_ended = marks->at(Mark::BundleEnded);
    const auto removal_started = marks->at(Mark::RemovalStarted);
    const auto removal_ended = marks->at(Mark::RemovalEnded);
    const auto bind_set = marks->at(Mark::BindSet);
    const auto container_started = marks->at(Mark::ContainerStarted);
    if (!pull_started || !pull_ended || !bundle_started || !bundle_ended || !removal_started ||
        !removal_ended || !bind_set || !container_started) {
      return std::nullopt;
    }
    round.total = seconds_between(started, ended);
    round.pull = seconds_between(*pull_started, *pull_ended);
    round.bundle = seconds_between(*bundle_started, *bundle_ended);
    round.overhead =
        round.total - std::max(round.pull, round.bundle) -
        std::chrono::duration<double>(settings.timings.deployment_settle_pause).count();
    round.removal = seconds_between(*removal_started, *removal_ended);
    round.install = seconds_between(*removal_ended, *bind_set);
    round.start = seconds_between(*bind_set, *container_started);
    return round;
  };

  const auto run_first_deployment = [&] {
    marks->clear();
    testkit::run_task(service.deploy(manifest("warmup"), channels, program_logs_current));
    return marks->at(Mark::ContainerStarted).has_value();
  };

  const long idle_kb = status_kb("VmHWM");
  std::cout << fmt::format("idle after setup: peak resident {:.1f} MB, resident {:.1f} MB\n",
                           mb(idle_kb), mb(status_kb("VmRSS")));
  // Creates the program: it has no container to remove yet.
  if (!run_first_deployment()) {
    std::cerr << "the first deployment failed; see the log\n";
    return 1;
  }
  std::cout << fmt::format("pauses: container removal 0 by setting, settling {} ms (subtracted)\n",
                           settings.timings.deployment_settle_pause.count());
  for (const auto& size : sizes) {
    std::vector<Round> measured;
    for (int number = 1; number <= rounds; ++number) {
      const auto round = deploy_once(size);
      if (!round) {
        std::cerr << "the redeployment of bundle " << size << " failed; see the log\n";
        return 1;
      }
      measured.push_back(*round);
      std::cout << fmt::format(
          "{} MB round {}: total {:.3f} s, pull {:.3f} s, bundle {:.3f} s, overhead {:.0f} ms "
          "(removal {:.0f} ms, bundle install {:.0f} ms, create and start {:.0f} ms, other {:.0f} "
          "ms); peak resident {:.1f} MB, {:.1f} MB above idle (resident before {:.1f} MB)\n",
          size, number, round->total, round->pull, round->bundle, round->overhead * 1000,
          round->removal * 1000, round->install * 1000, round->start * 1000,
          (round->overhead - round->removal - round->install - round->start) * 1000,
          mb(round->peak_kb), mb(round->peak_kb - idle_kb), mb(round->resident_before_kb));
    }
    const auto column = [&](auto field) {
      std::vector<double> values;
      for (const auto& round : measured) values.push_back(field(round));
      return median(values);
    };
    std::cout << fmt::format(
        "{} MB median of {}: total {:.3f} s, pull {:.3f} s, bundle {:.3f} s, overhead {:.0f} ms "
        "(goal < 200 ms; removal {:.0f} ms, bundle install {:.0f} ms, create and start {:.0f} ms, "
        "other {:.0f} ms); "
        "peak {:.1f} MB above idle (goal < 16 MB)\n",
        size, rounds, column([](const Round& r) { return r.total; }),
        column([](const Round& r) { return r.pull; }),
        column([](const Round& r) { return r.bundle; }),
        column([](const Round& r) { return r.overhead; }) * 1000,
        column([](const Round& r) { return r.removal; }) * 1000,
        column([](const Round& r) { return r.install; }) * 1000,
        column([](const Round& r) { return r.start; }) * 1000,
        column([](const Round& r) { return r.overhead - r.removal - r.install - r.start; }) * 1000,
        column([&](const Round& r) { return mb(r.peak_kb - idle_kb); }));
  }
  return 0;
}
