/*
 * Takes one manifest to a running container in a single coroutine, with small pure helpers
 * building the strings and JSON that it hands to the engine. Preparation comes first: device
 * programs, stored device name, refreshed channels. The image pull and the bundle staging then run
 * side by side, and only when both succeed is the old container removed, the bundle swapped, and
 * the new container created and started. The order matters, because a bundle directory must not be
 * replaced while a container is bound to it.
 */
#include "parts/deploy.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "parts/api/add_build_log.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/engine_api.hpp"
#include "parts/logging.hpp"
#include "parts/text/rfc3339.hpp"

namespace vendari::parts::deploy {
namespace {

using namespace net::experimental::awaitable_operators;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::deploy");
  return instance;
}

constexpr std::string_view kUnbundleFailed =
    "Deployment failed. Could not perform un-bundle step successfully.";

// Taken by value, so that the coroutine frame keeps its own handle to the flag while it waits for
// the lock.
net::awaitable<void> clear_flag(runtime::SharedFlag program_logs_current) {
  auto current = co_await program_logs_current->lock();
  *current = false;
}

}  // namespace

std::string ensure_trailing_slash(std::string text) {
  if (!text.empty() && !text.ends_with('/') && !text.ends_with('\\')) text += '/';
  return text;
}

bool is_hard_realtime(const std::vector<api::DeviceProgram>& programs,
                      const std::string& program_id) {
  bool hard_realtime = false;
  for (const auto& program : programs) {
    // There is no break on a match, so a later duplicate wins: entries (p1, true) and (p1, false)
    // give false.
    if (program.id == program_id) hard_realtime = program.hard_realtime;
  }
  return hard_realtime;
}

std::string bind_of(const std::filesystem::path& programs_dir, const std::string& program_id) {
  // Directory "/data" and program "p1" give "/data/p1:/usr/src/app:rw". Docker splits this text at
  // its colons, so neither part may contain one.
  return ensure_trailing_slash(programs_dir.string()) + program_id + ":/usr/src/app:rw";
}

nlohmann::json container_config(const manifest::DeploymentManifest& manifest,
                                const std::string& bind, bool hard_realtime) {
  const auto& accessibility = manifest.accessibility;
  nlohmann::json labels = nlohmann::json::object();
  // Docker labels map text to text, so the flag is spelled out rather than stored as a JSON
  // boolean.
  labels["zrv.app.isVisible"] = accessibility.is_visible_on_device_app_screen ? "true" : "false";
  labels["zrv.app.appUrl"] = accessibility.device_screen_app_url.value_or("none");
  labels["zrv.app.appIcon"] = accessibility.app_icon.value_or("none");
  labels["zrv.app.appName"] = manifest.program.name;

  nlohmann::json restart_policy = nlohmann::json::object();
  restart_policy["Name"] = "always";
  // Has to stay 0: Docker accepts a retry limit only with the "on-failure" policy.
  restart_policy["MaximumRetryCount"] = 0;
  nlohmann::json host_config = nlohmann::json::object();
  host_config["Binds"] = nlohmann::json::array({bind});
  host_config["NetworkMode"] = "host";
  host_config["RestartPolicy"] = std::move(restart_policy);
  // This also grants the capability that chrt needs to set a real-time priority.
  host_config["Privileged"] = true;

  // Every other field is left out, so the image's own defaults apply (working directory, entry
  // point, environment, and without real-time scheduling its command).
  nlohmann::json config = nlohmann::json::object();
  // Uses the same prefix rule as the pull in deploy(); the two must agree for the container to use
  // the image just pulled. Host "reg:5000" and image "app:1" give "reg:5000/app:1", while an empty
  // host leaves "app:1".
  config["Image"] = ensure_trailing_slash(manifest.registry.host) + manifest.program.image_name;
  config["Labels"] = std::move(labels);
  config["HostConfig"] = std::move(host_config);
  if (hard_realtime) {
    // Runs Python under Linux's round-robin policy at priority 99, the highest. Cmd replaces the
    // image's command but not its entry point, and ./init.py is looked up in the image's working
    // directory.
    config["Cmd"] = nlohmann::json::array({"chrt", "-r", "99", "python", "-u", "./init.py"});
  }
  return config;
}

std::string deployment_line(std::chrono::system_clock::time_point now,
                            const std::string& build_id) {
  const auto time = text::rfc3339::format(now, {.fraction = text::rfc3339::Fraction::GroupsOfThree,
                                                .offset = text::rfc3339::Offset::PlusZero});
  return fmt::format("{} ########### Deployment ID {} Deployed #############", time, build_id);
}

// The engine, clock and API are kept as references and must outlive the service, while paths and
// timings are copied out of the settings. docker_ and zip_ are built from the parameters, not from
// other members, so they do not depend on the order in which members are initialised.
DeploymentService::DeploymentService(engine_client::EngineClient& engine, runtime::Clock& clock,
                                     const settings::AgentSettings& settings, api::AgentApi& api,
                                     runtime::BlockingExecutor blocking,
                                     network::transport::Transport transport, LogSender send_log)
    : engine_(engine),
      clock_(clock),
      paths_(settings.paths),
      timings_(settings.timings),
      api_(api),
      blocking_(blocking),
      send_log_(std::move(send_log)),
      docker_(engine, clock, settings::log_positions_dir(settings.paths),
              settings.timings.container_removal_pause, blocking),
      zip_(settings.paths, blocking, std::move(transport), settings.bundle_limits) {}

// Both the identifier and the text refer to the caller's data, so await the result at once, while
// that data is still alive.
net::awaitable<void> DeploymentService::build_log(const std::string& build_id,
                                                  std::string_view text, bool is_error) {
  // Named first: see the note on temporaries in parts/net.hpp.
  std::string id = build_id;
  std::string line(text);
  (void)co_await api::add_build_log::add_log_to_build_deployment(api_, std::move(id),
                                                                 std::move(line), is_error);
}

net::awaitable<void> DeploymentService::deploy(manifest::DeploymentManifest manifest,
                                               SharedChannelManager channels,
                                               runtime::SharedFlag program_logs_current) {
  // These references point into the manifest, which lives in the coroutine frame and so survives
  // each suspension. Do not move the manifest away while they are in use.
  const std::string& build_id = manifest.build_id;
  const std::string& program_id = manifest.program.id;

  const auto programs = co_await api_.get_device_programs();
  if (!programs) {
    logger()->error("Could not get device programs.");
    co_return;
  }
  // Captures copies, so the work on the blocking executor does not touch this frame. A config
  // failure inside it ends the process instead of coming back as a result.
  auto store_device_name = [file = paths_.config_file, name = manifest.device_name] {
    config::AgentConfig(file).set_device_name(name);
  };
  co_await runtime::run_blocking(blocking_, std::move(store_device_name));
  const bool hard_realtime = is_hard_realtime(programs->programs, program_id);
  logger()->info("Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);

  logger()->info("Fetching new program channels.");
  {
    // The enclosing braces limit how long the manager stays locked: it must not be held through
    // the pull and the steps after it.
    auto manager = co_await channels->lock();
    const auto refreshed = co_await (*manager)->update_managed_channels(program_logs_current);
    if (!refreshed) {
      // Without its channels the program's log line has nowhere to go; nothing was changed yet.
      logger()->error("Could not refresh the program channels, so the deployment stops: {}",
                      channel_manager::errors::to_string(refreshed.error()));
      co_return;
    }
  }

  logger()->info("Starting to process deployment manifest");
  const auto received =
      fmt::format("Received deployment request. Agent version is {}.", constants::kAgentVersion);
  co_await build_log(build_id, received);
  co_await build_log(build_id,
                     "Pulling down image from Zorvane's servers. This may take some time "
                     "depending on their size.");

  // Both run to their end, whatever the other's outcome: only an exception cuts one short. The
  // bundle is only staged: the running container keeps its bundle until it has been removed.
  const auto registry_prefix = ensure_trailing_slash(manifest.registry.host);
  // Asio awaitables start when awaited, so the pull does not begin here but together with the
  // staging, at the && below.
  auto pull = docker_.pull_image(manifest.program.image_name, registry_prefix,
                                 manifest.registry.username, manifest.registry.password);
  auto stage = zip_.stage_bundle(manifest.program.bundle_url, program_id);
  auto [pulled, staged] = co_await (std::move(pull) && std::move(stage));
  // Checked before the pull, so when both fail only the un-bundle line is sent, and there is no
  // staged bundle to discard.
  if (!staged) {
    co_await build_log(build_id, kUnbundleFailed, true);
    co_return;
  }
  if (!pulled) {
    co_await zip_.discard_bundle(std::move(*staged));
    co_await build_log(build_id,
                       "Deployment failed. Could not perform image pull step successfully.", true);
    co_return;
  }

  co_await build_log(build_id, "Stopping existing program, if required.");
  // Whether the old bundle waits beside the new one to be deleted.
  bool installed = false;
  const auto removed = co_await docker_.remove_container(program_id, program_logs_current);
  if (removed) {
    // The old bundle goes only now that no container runs it.
    if (!co_await zip_.install_bundle(std::move(*staged))) {
      co_await build_log(build_id, kUnbundleFailed, true);
      co_return;
    }
    // Tells the later steps that an old bundle may be waiting for deletion. It stays false when
    // the container could not be removed, because the old bundle is then still in place and in
    // use.
    installed = true;
  } else {
    // The old container may still run on the old bundle, which therefore stays. The creation
    // below then fails while that container holds the name.
    logger()->warn("The new bundle of program {} is not installed: its container was not removed.",
                   logging::printable(program_id));
    co_await zip_.discard_bundle(std::move(*staged));
  }

  const auto bind = bind_of(paths_.programs_dir, program_id);
  logger()->info("Setting bind path to {}", logging::printable(bind));
  if (hard_realtime) logger()->info("Hard realtime enabled.");
  const auto config = container_config(manifest, bind, hard_realtime);

  // The program identifier serves as the container's name, which is how start_container finds it
  // below.
  const auto created = co_await engine_api::create_container(engine_, program_id, config);
  if (!created) {
    logger()->error("Failed to create container: {}", engine_client::to_string(created.error()));
    co_await build_log(build_id, "Deployment failed. Could not create the container.", true);
    // The old container is gone by now, so the bundle it used can be deleted although the
    // deployment failed.
    if (installed) co_await zip_.remove_previous_bundle(program_id);
    co_return;
  }
  const auto starting = fmt::format("Starting container {} on device.", *created);
  co_await build_log(build_id, starting);
  const auto started = co_await engine_api::start_container(engine_, program_id);
  if (!started) {
    logger()->error("Failed to start container: {}", engine_client::to_string(started.error()));
    co_await build_log(build_id, "Deployment failed. Could not start the container.", true);
    if (installed) co_await zip_.remove_previous_bundle(program_id);
    co_return;
  }
  logger()->info("Container started successfully.");

  // Not awaited: a slow channel must not hold up the build's completion.
  auto send_line =
      [send_log = send_log_, channels = std::move(channels), program_id,
       line = deployment_line(clock_.system_now(), build_id)]() mutable -> net::awaitable<void> {
    // The lambda is mutable so that its captures can be moved out here, which makes it good for
    // one call only. The line's timestamp was taken when the lambda was built, not when it is
    // sent.
    const auto sent = co_await send_log(std::move(channels), program_id, std::move(line));
    if (!sent) {
      logger()->debug("Error while sending log: {}",
                      channel_manager::errors::debug_string(sent.error()));
    }
  };
  // Named first: see the note on temporaries in parts/net.hpp.
  const auto executor = co_await net::this_coro::executor;
  // Pass the lambda itself, not the result of calling it: the coroutine reads its captures, and
  // co_spawn keeps the lambda alive until the coroutine ends. The channels were moved into it, so
  // they must not be used after this point.
  net::co_spawn(executor, std::move(send_line), runtime::log_if_thrown("deployment line"));

  // The old bundle's files are deleted while the container settles.
  if (installed) {
    // Named first: see the note on temporaries in parts/net.hpp.
    auto settle = clock_.sleep_for(timings_.deployment_settle_pause);
    auto remove_old = zip_.remove_previous_bundle(program_id);
    // Lasts as long as the slower of the two: a pause of 5 s and a deletion of 2 s take 5 s
    // together, not 7 s.
    co_await (std::move(settle) && std::move(remove_old));
  } else {
    co_await clock_.sleep_for(timings_.deployment_settle_pause);
  }
  // Reached only on success and after the pause; the early returns above do not clear the flag.
  co_await clear_flag(program_logs_current);
  co_await build_log(build_id, "Done.");
  // Named first: see the note on temporaries in parts/net.hpp.
  std::string id = build_id;
  (void)co_await api::add_build_log::mark_build_deployment_as_completed(api_, std::move(id));
}

}  // namespace vendari::parts::deploy
