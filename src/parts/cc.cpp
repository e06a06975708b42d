/*
 * Wires command and control together: the constructor builds the shared objects, and `initialize`
 * starts the tasks that use them. Requests from the cloud reach the worker loop, which looks to
 * the handler table built here; the online-state check and the log supervisor both work with the
 * one connection mode. The tasks hold copies of the shared record, whose references point into the
 * `CommandControl` object, so that object must outlive them. The channel manager is initialized
 * before the worker loop and the log supervisor start.
 */
#include "parts/cc.hpp"

#include <cstdint>
#include <utility>

#include "channel_manager/api.hpp"
#include "parts/cc/deployment.hpp"
#include "parts/cc/link.hpp"
#include "parts/cc/logs_supervisor.hpp"
#include "parts/cc/online_check.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/config.hpp"
#include "parts/logging.hpp"

namespace vendari::parts::cc {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc");
  return instance;
}

constexpr std::uint16_t kC2cReconnectTimeSeconds = 4;

// The log channels' manager, with the grants client built from the identity: both keys must be
// there, or the agent cannot start. The manager opens nothing yet.
std::unique_ptr<channel_manager::manager::WebSocketChannelManager> channel_manager_for(
    const settings::AgentSettings& settings, const network::transport::Transport& transport,
    runtime::Clock& clock, const net::any_io_executor& executor,
    const runtime::BlockingExecutor& blocking) {
  // Reads the file at once, on the calling thread. The grants client is built from this one
  // reading of the identity.
  const config::AgentConfig identity(settings.paths.config_file);
  auto grants = std::make_shared<channel_manager::api::ChannelApiClient>(
      settings.endpoints.api_base_url, identity, transport,
      settings.timings.channel_grants_timeout);
  // The context takes the address of `clock`, so the clock must outlive the manager.
  return std::make_unique<channel_manager::manager::WebSocketChannelManager>(
      channel_manager::manager::ChannelManagerContext{
          .channel_api = std::move(grants),
          .transport = transport,
          .clock = &clock,
          .positions_dir = settings::log_positions_dir(settings.paths),
          .blocking = blocking,
          .timings = settings.timings},
      executor);
}

}  // namespace

// The members' declaration order carries this list. `settings_` comes first because the engine
// factory and the REST client are built from it, the parameter having been moved from.
// `channel_manager_` must precede `shared_`, whose initializer assigns it: in the other order the
// null would overwrite the pointer. `cloud_link_` comes last because it is made from `shared_`.
CommandControl::CommandControl(settings::AgentSettings settings, runtime::Runtime& runtime,
                               runtime::Clock& clock, network::transport::Transport transport,
                               cc_global::SharedConnectionMode connection_mode,
                               runtime::SharedFlag program_logs_current)
    : settings_(std::move(settings)),
      runtime_(runtime),
      transport_(std::move(transport)),
      engine_(deploy::engine_client::socket_engine_factory(settings_.paths.docker_socket,
                                                           settings_.timings.engine_request_limit)),
      api_(settings_, runtime_.blocking_executor(), transport_),
      channel_manager_(nullptr),
      shared_{.settings = settings_,
              .clock = clock,
              .executor = runtime_.executor(),
              .blocking = runtime_.blocking_executor(),
              .transport = transport_,
              .engine = engine_,
              .api = api_,
              .connection_mode = std::move(connection_mode),
              .channels =
                  [&] {
                    // The one manager, kept behind the shared lock; `initialize` starts its tasks.
                    auto manager =
                        channel_manager_for(settings_, transport_, clock, runtime.executor(),
                                            runtime.blocking_executor());
                    // Taken before ownership moves into the shared lock. Moving the unique pointer
                    // leaves the manager where it is on the heap, so this pointer stays valid as
                    // long as the lock's owner keeps the manager.
                    channel_manager_ = manager.get();
                    return channel_manager::manager::share(std::move(manager));
                  }(),
              .program_logs_current = std::move(program_logs_current)},
      cloud_link_(wireguard::wireguard_context(shared_)) {}

// Each handler captures its own copy of `shared`, so the table can outlive this call's parameters.
// The key is the request's exact type string.
dispatch::RequestHandlers request_handlers(cc_global::Shared shared,
                                           wireguard::WireguardContext cloud_link) {
  return {
      {"deploy:advise",
       [shared](nlohmann::json data) {
         return deployment::handle_deployment_advise_message(std::move(data), shared);
       }},
      {"request:start-program",
       [shared](nlohmann::json data) {
         return program_control::handle_start_program_message(std::move(data), shared);
       }},
      {"request:stop-program",
       [shared](nlohmann::json data) {
         return program_control::handle_stop_program_message(std::move(data), shared);
       }},
      {"request:remove-program",
       [shared](nlohmann::json data) {
         return program_control::handle_remove_program_message(std::move(data), shared);
       }},
      // The request's data is not read: any overview request gets the one report.
      {"request:program-overview",
       [shared](nlohmann::json) {
         return program_state::handle_request_program_overview_message(shared);
       }},
      // Only starts the refresh: the request is acknowledged without waiting for it.
      {"wireguard:let-latest-config",
       [cloud_link = std::move(cloud_link)](nlohmann::json) {
         return wireguard::handle_request_to_get_latest_wireguard_config(cloud_link);
       }},
  };
}

dispatch::RequestHandlers request_handlers(cc_global::Shared shared) {
  // A statement of its own, since `shared` is moved in the next one: as arguments of one call, the
  // move could happen before the context is made.
  auto cloud_link = wireguard::wireguard_context(shared);
  return request_handlers(std::move(shared), std::move(cloud_link));
}

// Spawns the long-lived tasks and awaits only the channel manager's initialization. The callbacks
// they need are made first, and each is copied or moved into its task because the locals end with
// this coroutine.
net::awaitable<void> CommandControl::initialize() {
  logger()->info("Parameter 'c2c_reconnect_time' set to {} seconds", kC2cReconnectTimeSeconds);

  // Holds a reference to the REST client, not to a local. It serves both the online-state check
  // and the worker loop.
  online_check::Authenticator authenticate = [&api = shared_.api] {
    return online_check::authenticate_to_cloud(api);
  };
  // Every switch to online refreshes the cloud link, the first one after start-up included.
  // The refresh runs as a task of its own, so the check goes on at once; it takes turns with
  // the refreshes that requests ask for.
  std::function<void()> became_online = [executor = shared_.executor, cloud_link = cloud_link_] {
    wireguard::start_wireguard_refresh(executor, cloud_link);
  };
  // `authenticate` is copied here and moved only at its later use in the link context; moving it
  // here would leave the worker loop with an emptied function.
  net::co_spawn(shared_.executor,
                online_check::periodically_check_online_state(
                    shared_.clock, settings_.timings.online_check_period, authenticate,
                    shared_.connection_mode, std::move(became_online)),
                runtime::log_if_thrown("online-state check"));

  {
    // `channel_manager_` is a plain pointer that takes no lock by itself, so the shared lock is
    // held by hand through the whole initialization. The enclosing block releases it before the
    // next tasks start.
    auto locked = co_await shared_.channels->lock();
    const auto initialized = co_await channel_manager_->initialize(shared_.program_logs_current);
    // A failure is only logged: the worker loop, the supervisor and the state report start all the
    // same.
    if (initialized) {
      logger()->info("Channel manager initialized successfully.");
    } else {
      logger()->error("Failed to initialize channel manager: {}",
                      channel_manager::errors::debug_string(initialized.error()));
    }
  }

  // The handlers get `cloud_link_`, the same context that `became_online` copied, so both kinds of
  // refresh share one schedule. The overload without it would make a second schedule, and the two
  // could overlap.
  link::start_maxq_worker_loop(
      net::make_strand(shared_.executor),
      link::LinkContext{.shared = shared_,
                        .authenticate = std::move(authenticate),
                        .handlers = std::make_shared<const dispatch::RequestHandlers>(
                            request_handlers(shared_, cloud_link_))});

  // Keeps a copy of the shared record, so the supervisor can call it after `initialize` has
  // returned. The shutdown receiver is handed in with the call.
  logs_supervisor::ProgramLogsStarter start_program_logs =
      [shared = shared_](program_logs::ShutdownReceiver shutdown) {
        return logs_supervisor::send_program_logs(std::move(shutdown), shared);
      };
  // The supervisor gets the same `program_logs_current` flag as the channel manager got above, and
  // the same connection mode as the online-state check, so a change made by one is seen by the
  // others.
  net::co_spawn(
      net::make_strand(shared_.executor),
      logs_supervisor::supervise_program_logs(
          shared_.clock, {.restart_spacing = settings_.timings.logs_restart_spacing},
          shared_.connection_mode, shared_.program_logs_current, std::move(start_program_logs)),
      runtime::log_if_thrown("program-logs supervisor"));

  // Spawned and not awaited, so a slow report does not delay the return to the caller.
  net::co_spawn(shared_.executor, program_state::send_program_state_to_cloud(shared_),
                runtime::log_if_thrown("program state report"));
  co_return;
}

}  // namespace vendari::parts::cc
