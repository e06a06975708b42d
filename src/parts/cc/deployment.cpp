#include "parts/cc/deployment.hpp"

#include <utility>

#include "channel_manager/log_line.hpp"
#include "parts/deploy.hpp"
#include "parts/logging.hpp"
#include "parts/manifest.hpp"

namespace vendari::parts::cc::deployment {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::deployment");
  return instance;
}

}  // namespace

net::awaitable<void> handle_deployment_advise_message(nlohmann::json data,
                                                      cc_global::Shared shared) {
  auto manifest = manifest::DeploymentManifest::decode(data);
  if (!manifest) {
    logger()->error("Got an advisory to start deployment but could not deserialize the request.");
    co_return;
  }
  logger()->info("Parsing manifest as part of advisory to start deployment.");

  const auto engine = shared.engine();
  // The line is sent by a task of its own, which may outlive the deployment: it refers only to
  // the shared clock, which lives as long as the process.
  deploy::LogSender send_log =
      [&clock = shared.clock, pause = shared.settings.timings.log_line_pause](
          channel_manager::manager::SharedChannelManager channels, std::string program_id,
          std::string line) -> net::awaitable<deploy::ChannelResult> {
    return channel_manager::log_line::send_log(std::move(channels), std::move(program_id),
                                               std::move(line), clock, pause);
  };
  deploy::DeploymentService service(*engine, shared.clock, shared.settings, shared.api,
                                    shared.blocking, shared.transport, std::move(send_log));
  co_await service.deploy(std::move(*manifest), shared.channels, shared.program_logs_current);
}

}  // namespace vendari::parts::cc::deployment
