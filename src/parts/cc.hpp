#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

namespace vendari::parts::cc {

// Command and control: keeps the device's link to the cloud and starts the long-lived tasks
// that depend on it.
class CommandControl {
 public:
  // Reads the configuration file; a missing or malformed file ends the agent here. The tasks
  // run on `runtime` and wait through `clock`; they reach the cloud through `transport`, with
  // one REST client built here and shared by all of them.
  CommandControl(const settings::AgentSettings& settings, runtime::Runtime& runtime,
                 runtime::Clock& clock, network::transport::Transport transport);

  // Starts the long-lived tasks and returns; never fails.
  net::awaitable<void> initialize(cc_global::SharedConnectionMode connection_mode,
                                  runtime::SharedFlag program_logs_current);

 private:
  settings::AgentSettings settings_;
  runtime::Runtime& runtime_;
  runtime::Clock& clock_;
  network::transport::Transport transport_;
  std::shared_ptr<api::AgentApi> api_;  // the tasks share it, and outlive this object
};

// The request types this agent handles, each bound to the shared objects it needs. Bundles are
// downloaded through `transport`; deployments refresh and write to `channels`; WireGuard
// refreshes go through `cloud_link`, whose schedule they share with whoever else starts them.
dispatch::RequestHandlers request_handlers(const settings::AgentSettings& settings,
                                           std::shared_ptr<api::AgentApi> api,
                                           runtime::Clock& clock,
                                           runtime::BlockingExecutor blocking,
                                           runtime::SharedFlag program_logs_current,
                                           network::transport::Transport transport,
                                           channel_manager::manager::SharedChannelManager channels,
                                           wireguard::WireguardContext cloud_link);
// The same, with WireGuard refreshes that take turns among themselves only.
dispatch::RequestHandlers request_handlers(const settings::AgentSettings& settings,
                                           std::shared_ptr<api::AgentApi> api,
                                           runtime::Clock& clock,
                                           runtime::BlockingExecutor blocking,
                                           runtime::SharedFlag program_logs_current,
                                           network::transport::Transport transport,
                                           channel_manager::manager::SharedChannelManager channels);

}  // namespace vendari::parts::cc
