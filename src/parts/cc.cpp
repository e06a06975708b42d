#include "parts/cc.hpp"

#include <cstdint>

#include "parts/logging.hpp"

namespace vendari::parts::cc {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc");
  return instance;
}

constexpr std::uint16_t kC2cReconnectTimeSeconds = 4;

}  // namespace

CommandControl::CommandControl(const settings::AgentSettings& settings)
    : settings_(settings), config_(settings.paths.config_file) {}

net::awaitable<void> CommandControl::initialize(cc_global::SharedConnectionMode connection_mode,
                                                cc_global::SharedFlag program_logs_current) {
  logger()->info("Parameter 'c2c_reconnect_time' set to {} seconds", kC2cReconnectTimeSeconds);
  // The cloud-facing clients are built from a fresh read of the identity; both keys must be
  // there, or the agent cannot start.
  const config::AgentConfig identity(settings_.paths.config_file);
  identity.get_agent_id();
  identity.get_agent_secret();
  // TODO: start the online-state check, the channel manager, the link tasks, the program-logs
  // supervisor and the periodic state report here once the cloud client exists; they take
  // `connection_mode` and `program_logs_current`.
  (void)connection_mode;
  (void)program_logs_current;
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
