#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/net.hpp"
#include "parts/runtime/clock.hpp"

// Whether the agent is online: the periodic authentication to the cloud.
namespace vendari::parts::cc::online_check {

// The command-and-control channel that an authentication named. The token is a secret.
struct ApiSocketCreds {
  std::string channel;
  std::string token;
};

// Authenticates, with a fresh read of the configuration. Nothing when the cloud could not be
// reached or did not accept the agent.
net::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(api::AgentApi& api);

using Authenticator = std::function<net::awaitable<std::optional<ApiSocketCreds>>()>;

// Every `period` (the first time at once), authenticates and sets the mode: online after a
// success, autonomous after a failure. Each change is logged once; `became_online` runs at each
// switch to online. Never ends.
net::awaitable<void> periodically_check_online_state(
    runtime::Clock& clock, std::chrono::milliseconds period, Authenticator authenticate,
    cc_global::SharedConnectionMode connection_mode, std::function<void()> became_online);

}  // namespace vendari::parts::cc::online_check
