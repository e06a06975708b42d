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

net::awaitable<void> handle_deployment_advise_message(
    nlohmann::json data, DeploymentContext context,
    channel_manager::manager::SharedChannelManager channels,
    runtime::SharedFlag program_logs_current) {
  auto manifest = manifest::DeploymentManifest::decode(data);
  if (!manifest) {
    logger()->error("Got an advisory to start deployment but could not deserialize the request.");
    co_return;
  }
  logger()->info("Parsing manifest as part of advisory to start deployment.");

  const auto engine = context.engine();
  runtime::Clock& clock = *context.clock;
  deploy::LogSender send_log = [&clock, pause = context.settings.timings.log_line_pause](
                                   channel_manager::manager::SharedChannelManager shared,
                                   std::string program_id,
                                   std::string line) -> net::awaitable<deploy::ChannelResult> {
    return channel_manager::log_line::send_log(std::move(shared), std::move(program_id),
                                               std::move(line), clock, pause);
  };
  deploy::DeploymentService service(*engine, clock, context.settings, std::move(context.api),
                                    std::move(context.blocking), std::move(context.transport),
                                    std::move(send_log));
  co_await service.deploy(std::move(*manifest), std::move(channels),
                          std::move(program_logs_current));
}

}  // namespace vendari::parts::cc::deployment
