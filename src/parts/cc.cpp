#include "parts/cc.hpp"

#include <cstdint>

#include "channel_manager/api.hpp"
#include "parts/cc/deployment.hpp"
#include "parts/cc/link.hpp"
#include "parts/cc/logs_supervisor.hpp"
#include "parts/cc/online_check.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/config.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/logging.hpp"

namespace vendari::parts::cc {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc");
  return instance;
}

constexpr std::uint16_t kC2cReconnectTimeSeconds = 4;

// A fresh client for each use, so an engine restart leaves nothing stale behind.
deploy::engine_client::EngineClientFactory engine_factory(const settings::AgentSettings& settings) {
  return [socket = settings.paths.docker_socket, limit = settings.timings.engine_request_limit]()
             -> std::unique_ptr<deploy::engine_client::EngineClient> {
    return std::make_unique<deploy::engine_client::SocketEngineClient>(socket, limit);
  };
}

}  // namespace

CommandControl::CommandControl(const settings::AgentSettings& settings, runtime::Runtime& runtime,
                               runtime::Clock& clock, network::transport::Transport transport)
    : settings_(settings),
      runtime_(runtime),
      clock_(clock),
      transport_(std::move(transport)),
      api_(std::make_shared<api::AgentApi>(settings_, runtime_.blocking_executor(), transport_)) {
  // Only the check is kept: a missing or malformed file ends the agent here, at start-up; every
  // later use reads the file anew.
  (void)config::AgentConfig(settings_.paths.config_file);
}

dispatch::RequestHandlers request_handlers(const settings::AgentSettings& settings,
                                           std::shared_ptr<api::AgentApi> api,
                                           runtime::Clock& clock,
                                           runtime::BlockingExecutor blocking,
                                           runtime::SharedFlag program_logs_current,
                                           network::transport::Transport transport,
                                           channel_manager::manager::SharedChannelManager channels,
                                           wireguard::WireguardContext cloud_link) {
  const program_control::ProgramControlContext control{
      .engine = engine_factory(settings),
      .clock = &clock,
      .positions_dir = settings::log_positions_dir(settings.paths),
      .removal_pause = settings.timings.container_removal_pause,
      .blocking = blocking};
  const auto bind = [&](auto handler) -> dispatch::RequestHandler {
    return [handler, control, program_logs_current](nlohmann::json data) {
      return handler(std::move(data), control, program_logs_current);
    };
  };
  const program_state::ProgramStateContext state{
      .api = api, .blocking = blocking, .engine = engine_factory(settings), .clock = &clock};
  const deployment::DeploymentContext deploy{.engine = engine_factory(settings),
                                             .clock = &clock,
                                             .settings = settings,
                                             .api = std::move(api),
                                             .blocking = std::move(blocking),
                                             .transport = std::move(transport)};
  return {
      {"deploy:advise",
       [deploy, channels, program_logs_current](nlohmann::json data) {
         return deployment::handle_deployment_advise_message(std::move(data), deploy, channels,
                                                             program_logs_current);
       }},
      {"request:start-program", bind(&program_control::handle_start_program_message)},
      {"request:stop-program", bind(&program_control::handle_stop_program_message)},
      {"request:remove-program", bind(&program_control::handle_remove_program_message)},
      // The request's data is not read: any overview request gets the one report.
      {"request:program-overview",
       [state](nlohmann::json) {
         return program_state::handle_request_program_overview_message(state);
       }},
      // Only starts the refresh: the request is acknowledged without waiting for it.
      {"wireguard:let-latest-config",
       [cloud_link = std::move(cloud_link)](nlohmann::json) {
         return wireguard::handle_request_to_get_latest_wireguard_config(cloud_link);
       }},
  };
}

dispatch::RequestHandlers request_handlers(
    const settings::AgentSettings& settings, std::shared_ptr<api::AgentApi> api,
    runtime::Clock& clock, runtime::BlockingExecutor blocking,
    runtime::SharedFlag program_logs_current, network::transport::Transport transport,
    channel_manager::manager::SharedChannelManager channels) {
  auto cloud_link = wireguard::wireguard_context(settings, api, blocking, clock);
  return request_handlers(settings, std::move(api), clock, std::move(blocking),
                          std::move(program_logs_current), std::move(transport),
                          std::move(channels), std::move(cloud_link));
}

net::awaitable<void> CommandControl::initialize(cc_global::SharedConnectionMode connection_mode,
                                                runtime::SharedFlag program_logs_current) {
  logger()->info("Parameter 'c2c_reconnect_time' set to {} seconds", kC2cReconnectTimeSeconds);
  // The cloud-facing clients are built from a fresh read of the identity; both keys must be
  // there, or the agent cannot start.
  // Named first: see the note on temporaries in parts/net.hpp.
  auto read_identity = [file = settings_.paths.config_file, base = settings_.endpoints.api_base_url,
                        transport = transport_,
                        timeout = settings_.timings.channel_grants_timeout] {
    const config::AgentConfig identity(file);
    return std::make_shared<channel_manager::api::ChannelApiClient>(base, identity, transport,
                                                                    timeout);
  };
  auto channel_client =
      co_await runtime::run_blocking(runtime_.blocking_executor(), std::move(read_identity));
  std::shared_ptr<channel_manager::manager::ChannelApiProvider> channel_api =
      std::move(channel_client);

  online_check::Authenticator authenticate = [api = api_] {
    return online_check::authenticate_to_cloud(*api);
  };
  // Every switch to online refreshes the cloud link, the first one after start-up included.
  // The refresh runs as a task of its own, so the check goes on at once; it takes turns with
  // the refreshes that requests ask for.
  auto cloud_link =
      wireguard::wireguard_context(settings_, api_, runtime_.blocking_executor(), clock_);
  std::function<void()> became_online = [executor = runtime_.executor(), cloud_link] {
    wireguard::start_wireguard_refresh(executor, cloud_link);
  };
  net::co_spawn(runtime_.executor(),
                online_check::periodically_check_online_state(
                    clock_, settings_.timings.online_check_period, authenticate, connection_mode,
                    std::move(became_online)),
                runtime::log_if_thrown("online-state check"));

  // The one manager of the channels, shared behind its lock and initialised under it.
  auto owned_manager = std::make_unique<channel_manager::manager::WebSocketChannelManager>(
      channel_manager::manager::ChannelManagerContext{
          .channel_api = std::move(channel_api),
          .transport = transport_,
          .clock = &clock_,
          .positions_dir = settings::log_positions_dir(settings_.paths),
          .blocking = runtime_.blocking_executor(),
          .timings = settings_.timings},
      runtime_.executor());
  auto& manager = *owned_manager;
  auto channels = channel_manager::manager::share(std::move(owned_manager));
  {
    auto locked = co_await channels->lock();
    const auto initialized = co_await manager.initialize(program_logs_current);
    if (initialized) {
      logger()->info("Channel manager initialized successfully.");
    } else {
      logger()->error("Failed to initialize channel manager: {}",
                      channel_manager::errors::debug_string(initialized.error()));
    }
  }

  link::start_maxq_worker_loop(
      net::make_strand(runtime_.executor()),
      link::LinkContext{
          .endpoints = settings_.endpoints,
          .timings = settings_.timings,
          .transport = transport_,
          .clock = &clock_,
          .authenticate = std::move(authenticate),
          .connection_mode = connection_mode,
          .handlers = std::make_shared<const dispatch::RequestHandlers>(request_handlers(
              settings_, api_, clock_, runtime_.blocking_executor(), program_logs_current,
              transport_, channels, std::move(cloud_link)))});

  const program_logs::ProgramLogsContext logs_context{
      .executor = runtime_.executor(),
      .engine = engine_factory(settings_),
      .api = api_,
      .clock = &clock_,
      .positions_dir = settings::log_positions_dir(settings_.paths),
      .blocking = runtime_.blocking_executor(),
      .timings = settings_.timings};
  logs_supervisor::ProgramLogsStarter start_program_logs =
      [channels, logs_context](program_logs::ShutdownReceiver shutdown) {
        return logs_supervisor::send_program_logs(std::move(shutdown), channels, logs_context);
      };
  net::co_spawn(
      net::make_strand(runtime_.executor()),
      logs_supervisor::supervise_program_logs(
          clock_, {.restart_spacing = settings_.timings.logs_restart_spacing}, connection_mode,
          std::move(program_logs_current), std::move(start_program_logs)),
      runtime::log_if_thrown("program-logs supervisor"));

  net::co_spawn(runtime_.executor(),
                program_state::send_program_state_to_cloud(
                    program_state::ProgramStateContext{.api = api_,
                                                       .blocking = runtime_.blocking_executor(),
                                                       .engine = engine_factory(settings_),
                                                       .clock = &clock_},
                    settings_.timings.program_state_period, std::move(connection_mode)),
                runtime::log_if_thrown("program state report"));
  co_return;
}

}  // namespace vendari::parts::cc
