#pragma once
#include <memory>

#include <nlohmann/json.hpp>

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

// The cloud's order to deploy a build of a program on the device ("deploy:advise").
namespace vendari::parts::cc::deployment {

// What a deployment needs besides the request; each one builds its own engine client.
struct DeploymentContext {
  deploy::engine_client::EngineClientFactory engine;
  runtime::Clock* clock = nullptr;
  settings::AgentSettings settings;
  std::shared_ptr<api::AgentApi> api;
  runtime::BlockingExecutor blocking;
  network::transport::Transport transport;
};

// Decodes the manifest and carries the deployment out, awaited to its end. An undecodable
// manifest is logged and changes nothing.
net::awaitable<void> handle_deployment_advise_message(
    nlohmann::json data, DeploymentContext context,
    channel_manager::manager::SharedChannelManager channels,
    runtime::SharedFlag program_logs_current);

}  // namespace vendari::parts::cc::deployment
