#include "parts/cc.hpp"

#include <cstdint>

#include "parts/cc/cc_handler.hpp"
#include "parts/logging.hpp"

namespace vendari::parts::cc {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc");
  return instance;
}

constexpr std::uint16_t kC2cReconnectTimeSeconds = 4;

}  // namespace

CommandControl::CommandControl(const settings::AgentSettings& settings, runtime::Runtime& runtime,
                               runtime::Clock& clock)
    : settings_(settings), runtime_(runtime), clock_(clock), config_(settings.paths.config_file) {}

cc_global::RequestHandlers request_handlers() {
  // TODO: deployment, start, stop, remove, program overview and WireGuard refresh join the
  // table as their handlers are built; until then those types are answered as unsupported.
  return {};
}

net::awaitable<void> CommandControl::initialize(cc_global::SharedConnectionMode connection_mode,
                                                cc_global::SharedFlag program_logs_current) {
  logger()->info("Parameter 'c2c_reconnect_time' set to {} seconds", kC2cReconnectTimeSeconds);
  // The cloud-facing clients are built from a fresh read of the identity; both keys must be
  // there, or the agent cannot start.
  const config::AgentConfig identity(settings_.paths.config_file);
  identity.get_agent_id();
  identity.get_agent_secret();

  cc_handler::Authenticator authenticate = [settings = settings_,
                                            blocking = runtime_.blocking_executor()] {
    return cc_handler::authenticate_to_cloud(settings, blocking);
  };
  // TODO: a switch to online starts a WireGuard refresh once the cloud link exists.
  std::function<void()> became_online = [] {};
  net::co_spawn(runtime_.executor(),
                cc_handler::periodically_check_online_state(
                    clock_, settings_.timings.online_check_period, authenticate, connection_mode,
                    std::move(became_online)),
                runtime::log_if_thrown("online-state check"));

  // TODO: the channel manager is created and initialised here, and the program-logs supervisor
  // and the periodic state report start after the link; they take `program_logs_current`.
  (void)program_logs_current;

  cc_handler::start_maxq_worker_loop(
      net::make_strand(runtime_.executor()),
      cc_handler::LinkContext{
          .endpoints = settings_.endpoints,
          .timings = settings_.timings,
          .clock = &clock_,
          .authenticate = std::move(authenticate),
          .connection_mode = std::move(connection_mode),
          .handlers = std::make_shared<const cc_global::RequestHandlers>(request_handlers())});
  co_return;
}

net::awaitable<void> parse_and_switch_message(std::string payload,
                                              const cc_global::RequestHandlers& handlers) {
  const auto request = nlohmann::json::parse(payload, nullptr, false);
  if (request.is_discarded()) {
    logger()->error("A malformed message arrived.");
    co_return;
  }
  if (!request.is_object()) co_return;
  const auto type = request.find("type");
  if (type == request.end() || !type->is_string()) co_return;

  const auto handler = handlers.find(type->get<std::string>());
  if (handler == handlers.end()) {
    logger()->error("A message with an unsupported type arrived.");
    co_return;
  }
  // Built before the await: GCC 12 mishandles temporaries of a conditional inside co_await.
  const auto data = request.find("data");
  nlohmann::json argument = data == request.end() ? nlohmann::json() : *data;
  co_await handler->second(std::move(argument));
}

}  // namespace vendari::parts::cc
