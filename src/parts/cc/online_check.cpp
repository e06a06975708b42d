/*
 * Authenticates to the cloud once per period and records the outcome in the shared connection
 * mode. periodically_check_online_state() uses only whether its authenticator returned
 * credentials, not what they hold. The mode is locked for each short read or write, never across
 * the authentication or the became_online callback.
 */
#include "parts/cc/online_check.hpp"

#include <utility>

#include "parts/logging.hpp"

namespace vendari::parts::cc::online_check {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::online_check");
  return instance;
}

using cc_global::ConnectionMode;

}  // namespace

net::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(api::AgentApi& api) {
  auto reply = co_await api.authorize();
  if (!reply) co_return std::nullopt;
  co_return ApiSocketCreds{.channel = std::move(reply->command_and_control_channel.channel),
                           .token = std::move(reply->command_and_control_channel.token)};
}

net::awaitable<void> periodically_check_online_state(
    runtime::Clock& clock, std::chrono::milliseconds period, Authenticator authenticate,
    cc_global::SharedConnectionMode connection_mode, std::function<void()> became_online) {
  std::function<net::awaitable<void>()> check = [&]() -> net::awaitable<void> {
    const auto credentials = co_await authenticate();
    if (!credentials) {
      auto mode = co_await connection_mode->lock();
      if (*mode == ConnectionMode::Online) {
        logger()->info("Transitioning from online mode to autonomous mode.");
      }
      *mode = ConnectionMode::Autonomous;
      co_return;
    }
    // The credentials are dropped: the connector authenticates for itself.
    bool was_autonomous = false;
    {
      // This lock ends with the block, so became_online() runs without it; a callback that waited
      // for the mode would otherwise wait on its own caller.
      auto mode = co_await connection_mode->lock();
      was_autonomous = *mode == ConnectionMode::Autonomous;
    }
    if (was_autonomous) {
      logger()->info("Transitioning from autonomous mode to online mode.");
      became_online();
    }
    // Written after became_online() has returned, so this check leaves the mode autonomous while
    // the callback runs. A check that finds the mode already online skips the callback and just
    // writes the same value again.
    auto mode = co_await connection_mode->lock();
    *mode = ConnectionMode::Online;
  };
  co_await runtime::every(clock, period, std::move(check));
}

}  // namespace vendari::parts::cc::online_check
