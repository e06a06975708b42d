#pragma once
#include <memory>

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

namespace vendari::parts::cc {

// Command and control: the one place that builds what the agent's long-lived tasks share (the
// engine factory, the cloud's REST client, the log channels, the cloud link's schedule) and
// starts those tasks. It lives as long as the process: the tasks refer to what it holds.
class CommandControl {
 public:
  // Reads the configuration file, so it blocks; a missing or malformed file, or one without
  // both identity keys, ends the agent here. The tasks run on `runtime` and wait through
  // `clock`; they reach the cloud through `transport`.
  CommandControl(settings::AgentSettings settings, runtime::Runtime& runtime, runtime::Clock& clock,
                 network::transport::Transport transport,
                 cc_global::SharedConnectionMode connection_mode,
                 runtime::SharedFlag program_logs_current);
  CommandControl(const CommandControl&) = delete;
  CommandControl& operator=(const CommandControl&) = delete;

  // What the tasks share, for whoever starts more of them (the app screen).
  const cc_global::Shared& shared() const { return shared_; }

  // Starts the long-lived tasks and returns; never fails.
  net::awaitable<void> initialize();

 private:
  const settings::AgentSettings settings_;
  runtime::Runtime& runtime_;
  const network::transport::Transport transport_;
  const deploy::engine_client::EngineClientFactory engine_;
  api::AgentApi api_;
  channel_manager::manager::WebSocketChannelManager* channel_manager_;  // owned by `shared_`
  const cc_global::Shared shared_;
  // The schedule that every WireGuard refresh takes turns on: the switches to online and the
  // cloud's requests.
  const wireguard::WireguardContext cloud_link_;
};

// The request types this agent handles, each bound to what the tasks share. WireGuard
// refreshes go through `cloud_link`, whose schedule they share with whoever else starts them.
// The handlers keep copies of the record; what it refers to must outlive them.
dispatch::RequestHandlers request_handlers(cc_global::Shared shared,
                                           wireguard::WireguardContext cloud_link);
// The same, with WireGuard refreshes that take turns among themselves only.
dispatch::RequestHandlers request_handlers(cc_global::Shared shared);

}  // namespace vendari::parts::cc
