#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/manifest.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

// A deployment carried out end to end: the program's image and code bundle fetched, its
// container replaced by a new one and started, and the cloud's build log and build status kept
// up to date on the way.
namespace vendari::parts::deploy {

using channel_manager::manager::ChannelResult;
using channel_manager::manager::SharedChannelManager;

// Hands one line to a program's log channel.
using LogSender = std::function<net::awaitable<ChannelResult>(
    SharedChannelManager channels, std::string program_id, std::string line)>;

// `text` with "/" appended, unless it is empty or already ends with "/" or "\\": the registry
// prefix of the image reference, and the programs directory of the bind.
std::string ensure_trailing_slash(std::string text);

// Whether the program runs under real-time scheduling: the flag of the last device program with
// its identifier, false when the cloud lists none.
bool is_hard_realtime(const std::vector<api::DeviceProgram>& programs,
                      const std::string& program_id);

// What the engine is asked to create for the manifest: the image from the registry, the four
// app-screen labels, the bundle directory bound at /usr/src/app, host network, privileged,
// always restarted; a command of its own only under real-time scheduling.
nlohmann::json container_config(const manifest::DeploymentManifest& manifest,
                                const std::string& bind, bool hard_realtime);

// "{programs_dir}/{program id}:/usr/src/app:rw"
std::string bind_of(const std::filesystem::path& programs_dir, const std::string& program_id);

// The line a deployment leaves in the program's log channel: "{now, RFC 3339 with +00:00}
// ########### Deployment ID {build id} Deployed #############".
std::string deployment_line(std::chrono::system_clock::time_point now, const std::string& build_id);

// One deployment at a time: it runs on the command-and-control worker, which awaits it.
class DeploymentService {
 public:
  // The container work goes to `engine`, every wait through `clock`. The cloud is reached
  // through `api`, the bundle through `transport`; file work runs on `blocking`. `send_log`
  // hands the deployment line to the program's log channel.
  DeploymentService(engine_client::EngineClient& engine, runtime::Clock& clock,
                    const settings::AgentSettings& settings, api::AgentApi& api,
                    runtime::BlockingExecutor blocking, network::transport::Transport transport,
                    LogSender send_log);

  // Every outcome is logged and, where the cloud follows the build, reported to it. A failed
  // pull or bundle leaves the running program as it was: the staged bundle replaces the old one
  // only once the image is pulled and the old container is gone. A failure from there on sends
  // an error build line, which marks the build failed.
  net::awaitable<void> deploy(manifest::DeploymentManifest manifest, SharedChannelManager channels,
                              runtime::SharedFlag program_logs_current);

 private:
  // One build log line, awaited; its outcome does not change the deployment.
  net::awaitable<void> build_log(const std::string& build_id, std::string_view text,
                                 bool is_error = false);

  engine_client::EngineClient& engine_;
  runtime::Clock& clock_;
  settings::Paths paths_;
  settings::Timings timings_;
  api::AgentApi& api_;
  runtime::BlockingExecutor blocking_;
  LogSender send_log_;
  docker_manager::DockerManager docker_;
  bundle::ZipManager zip_;
};

}  // namespace vendari::parts::deploy
