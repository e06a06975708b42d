#include "main.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <malloc.h>

#include "build_settings.hpp"
#include "check.hpp"
#include "check/report.hpp"
#include "parts/cc.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/constants.hpp"
#include "parts/files.hpp"
#include "parts/logging.hpp"
#include "parts/network/proxy.hpp"
#include "parts/network/tls.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "web_server.hpp"
#include "web_server/assets.hpp"

namespace vendari {
namespace {

using parts::cc::cc_global::ConnectionMode;

// A build that tests drive from outside may run the agent's slow rhythms faster: every period
// and pause of a second or more is divided; the short ones and every time limit stay. The
// production build divides by 1.
parts::settings::Timings quickened(parts::settings::Timings timings, unsigned divisor) {
  if (divisor <= 1) return timings;
  for (auto* rhythm : {&timings.online_check_period, &timings.pinger_pause,
                       &timings.connector_pause, &timings.container_removal_pause,
                       &timings.program_state_period, &timings.deployment_settle_pause,
                       &timings.wireguard_restart_pause, &timings.channel_refresh_period,
                       &timings.channel_keep_alive_pause, &timings.channel_unanswered_ping_pause,
                       &timings.logs_restart_spacing, &timings.log_batch_period,
                       &timings.log_backtrack_pause, &timings.stopped_container_recheck}) {
    if (*rhythm >= std::chrono::seconds(1)) *rhythm /= divisor;
  }
  return timings;
}

parts::settings::AgentSettings production_settings() {
  parts::settings::AgentSettings settings;
  settings.endpoints = {.api_base_url = build_settings::kApiBaseUrl,
                        .mq_base_url = build_settings::kMqBaseUrl};
  settings.paths = {.config_file = "config/default.yml",
                    .docker_socket = build_settings::kDockerSocket,
                    .programs_dir = build_settings::kProgramsDir,
                    .wireguard_dir = build_settings::kWireguardDir,
                    .boot_dir = "/boot"};
  settings.architecture = build_settings::kArchitecture;
  settings.web_port = static_cast<std::uint16_t>(build_settings::kWebPort);
  settings.bundle_limits.disk_reserve_bytes =
      static_cast<std::uint64_t>(build_settings::kDiskReserveMb) << 20;
  settings.timings = quickened(settings.timings, build_settings::kRhythmDivisor);
  return settings;
}

// The trusted certificates and the proxy variables, read once, before the first connection.
parts::network::transport::Transport production_transport() {
  const auto locations = parts::network::tls::ca_locations_from(std::getenv("SSL_CERT_FILE"),
                                                                std::getenv("SSL_CERT_DIR"));
  return {.tls = parts::network::tls::make_client_context(locations),
          .proxies = std::make_shared<const parts::network::proxy::ProxySettings>(
              parts::network::proxy::from_variables(
                  [](const char* name) { return std::getenv(name); }))};
}

// An unusable proxy variable is not skipped: the connections it covers fail, each with this
// reason, rather than going around the proxy.
void report_unusable_proxies(const parts::network::proxy::ProxySettings& proxies) {
  for (const auto* setting : {&proxies.https, &proxies.http}) {
    if (*setting && !**setting) {
      parts::logging::module_logger("vendari")->warn("Unusable proxy setting {}",
                                                     (*setting)->error());
    }
  }
}

// Where the agent's state files are replaced, and so where a crash can leave temporaries: the
// configuration's directory, the directory of the file it links to when it is a link, the log
// positions' directory, the programs directory, where bundles are downloaded, and the WireGuard
// directory, where the interface file (with the device's key) is written.
std::vector<std::filesystem::path> state_directories(const parts::settings::Paths& paths) {
  std::filesystem::path config_dir = paths.config_file.parent_path();
  if (config_dir.empty()) config_dir = ".";
  std::vector<std::filesystem::path> directories{config_dir,
                                                 parts::settings::log_positions_dir(paths),
                                                 paths.programs_dir, paths.wireguard_dir};
  std::error_code error;
  const auto real_file = std::filesystem::canonical(paths.config_file, error);
  if (!error && real_file.parent_path() != std::filesystem::canonical(config_dir, error)) {
    directories.push_back(real_file.parent_path());
  }
  return directories;
}

// glibc gives every thread that allocates an arena of its own, up to eight per core, and each
// arena keeps the memory freed into it. The agent's threads mostly sleep and allocate little, so
// they share one arena: online at rest that is a few hundred kB less dirty memory. Set before
// any thread starts; MALLOC_ARENA_MAX, when given, still decides.
void share_one_malloc_arena() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
}

}  // namespace

void get_version() {
  std::cout << parts::constants::kAgentVersion << '\n' << std::flush;
}

net::awaitable<void> async_main(parts::settings::AgentSettings settings,
                                parts::network::transport::Transport transport,
                                parts::runtime::Runtime& runtime) {
  // Static, like everything below: the tasks refer to them until the process ends.
  static parts::runtime::SystemClock clock;
  auto connection_mode =
      std::make_shared<parts::runtime::AsyncMutex<ConnectionMode>>(ConnectionMode::Autonomous);
  auto program_logs_current = std::make_shared<parts::runtime::AsyncMutex<bool>>(true);

  parts::logging::install(parts::constants::log_filter_level());
  report_unusable_proxies(*transport.proxies);

  // File work stays off the I/O threads. A save cut short by a crash leaves its temporary
  // behind (of the configuration: a copy with the agent secret), which goes before anything
  // writes there again.
  static std::optional<parts::cc::CommandControl> command_control;
  auto prepare = [&] {
    for (const auto& directory : state_directories(settings.paths)) {
      parts::files::remove_stale_temporaries(directory);
    }
    command_control.emplace(std::move(settings), runtime, clock, std::move(transport),
                            std::move(connection_mode), std::move(program_logs_current));
  };
  co_await parts::runtime::run_blocking(runtime.blocking_executor(), std::move(prepare));
  const auto& shared = command_control->shared();

  // The device's own screen comes up before anything waits for the cloud: command and control
  // asks the cloud for its log channels first, and a cloud that is slow or silent must not keep
  // the screen dark. It answers from the connection mode, which stays autonomous until the first
  // authentication succeeds.
  static web_server::WebServer web_server({
      .listen = {net::ip::address_v4::any(), shared.settings.web_port},
      .connection_mode = shared.connection_mode,
      .engine = shared.engine,
      .config_file = shared.settings.paths.config_file,
      .files = &web_server::assets::page_files(),
      .blocking = shared.blocking,
      .limits = {},
      .clock = &shared.clock,
  });
  net::co_spawn(runtime.executor(), web_server.start(),
                parts::runtime::log_if_thrown("web server"));

  co_await command_control->initialize();
  parts::logging::module_logger("vendari")->info("Agent version {}",
                                                 parts::constants::kAgentVersion);
}

int run_check(const parts::settings::AgentSettings& settings, bool json) {
  // The findings are the output, on standard output; of the agent's own log lines only errors
  // go to standard error.
  parts::logging::install(parts::constants::LogLevel::Error);
  net::io_context io(1);
  net::thread_pool blocking(1);
  parts::runtime::SystemClock clock;
  // The PATH the check was started with, and the directories of sudo's own secure path, from
  // which it runs wg-quick and sysctl: a person's PATH often lacks the sbin ones.
  const char* path = std::getenv("PATH");
  const std::string search_path = std::string(path ? path : "/usr/local/bin:/usr/bin:/bin") +
                                  ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  check::CheckParts parts{.settings = settings,
                          .transport = production_transport(),
                          .clock = clock,
                          .blocking = blocking.get_executor(),
                          .search_path = search_path,
                          .limits = {}};
  std::vector<check::Outcome> outcomes;
  net::co_spawn(io, check::run_checks(std::move(parts)),
                [&](std::exception_ptr error, std::vector<check::Outcome> found) {
                  if (error) std::rethrow_exception(error);
                  outcomes = std::move(found);
                });
  io.run();
  blocking.join();
  std::cout << (json ? check::report::as_json(outcomes) : check::report::as_text(outcomes))
            << std::flush;
  return check::all_passed(outcomes) ? 0 : 1;
}

void start_main_runtime(const parts::settings::AgentSettings& settings) {
  // Static, so that tasks still running when the process ends never see it destroyed.
  static parts::runtime::Runtime runtime;
  net::co_spawn(runtime.executor(), async_main(settings, production_transport(), runtime),
                parts::runtime::log_if_thrown("start-up"));
  runtime.join();
}

}  // namespace vendari

int main(int argc, char** argv) {
  CLI::App app("Remote management agent for the Zorvane service", "Zorvane Agent");
  app.footer("Author: Zorvane Pty. Ltd.\n");
  app.require_subcommand(0, 1);
  auto* start = app.add_subcommand("start", "Starts the agent")->alias("s");
  auto* version = app.add_subcommand("version", "Returns the current version")->alias("v");
  auto* check = app.add_subcommand(
      "check", "Checks what the agent needs to come online; exit status 0 when all is well");
  bool json = false;
  check->add_flag("--json", json, "One JSON document instead of lines for a person");
  std::string config_file = "config/default.yml";
  check->add_option("--config", config_file,
                    "The agent's identity file (default: config/default.yml below the working "
                    "directory, as the agent reads it)");
  CLI11_PARSE(app, argc, argv);

  if (version->parsed()) {
    vendari::get_version();
    return 0;
  }
  if (check->parsed()) {
    auto settings = vendari::production_settings();
    settings.paths.config_file = config_file;
    return vendari::run_check(settings, json);
  }
  (void)start;  // `start`, `s` and no command at all run the agent
  vendari::share_one_malloc_arena();
  vendari::start_main_runtime(vendari::production_settings());
}
