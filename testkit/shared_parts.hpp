#pragma once
#include <memory>

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"
#include "testkit/no_channels.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::testkit {

// What command and control's tasks share, made of a test's parts: the agent builds the record
// once at start-up, a test builds it here. The test sets the fields it cares about (settings,
// engine, channels, ...) before calling `shared()`, and keeps this object alive as long as
// anything it started may run. As in the agent: the engine is reached on the settings' socket,
// the mode starts autonomous and the flag true; there are no channels.
struct SharedParts {
  SharedParts(parts::settings::AgentSettings agent_settings, parts::runtime::Clock& agent_clock,
              net::any_io_executor agent_executor, parts::runtime::BlockingExecutor agent_blocking)
      : settings(std::move(agent_settings)),
        clock(agent_clock),
        executor(std::move(agent_executor)),
        blocking(agent_blocking),
        engine(parts::deploy::engine_client::socket_engine_factory(
            settings.paths.docker_socket, settings.timings.engine_request_limit)) {}
  SharedParts(const SharedParts&) = delete;
  SharedParts& operator=(const SharedParts&) = delete;

  // The REST client is made at the first call, from the settings as they are then.
  parts::cc::cc_global::Shared shared() {
    if (!api) api = std::make_shared<parts::api::AgentApi>(settings, blocking, transport);
    return {.settings = settings,
            .clock = clock,
            .executor = executor,
            .blocking = blocking,
            .transport = transport,
            .engine = engine,
            .api = *api,
            .connection_mode = connection_mode,
            .channels = channels,
            .program_logs_current = program_logs_current};
  }

  parts::settings::AgentSettings settings;
  parts::runtime::Clock& clock;
  net::any_io_executor executor;
  parts::runtime::BlockingExecutor blocking;
  parts::network::transport::Transport transport = testkit::test_transport();
  parts::deploy::engine_client::EngineClientFactory engine;
  std::shared_ptr<parts::api::AgentApi> api;
  parts::cc::cc_global::SharedConnectionMode connection_mode =
      std::make_shared<parts::runtime::AsyncMutex<parts::cc::cc_global::ConnectionMode>>(
          parts::cc::cc_global::ConnectionMode::Autonomous);
  channel_manager::manager::SharedChannelManager channels =
      channel_manager::manager::share(std::make_unique<testkit::NoChannels>());
  parts::runtime::SharedFlag program_logs_current =
      std::make_shared<parts::runtime::AsyncMutex<bool>>(true);
};

}  // namespace vendari::testkit
