#pragma once
#include <cstdint>
#include <memory>

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

// State that the command-and-control tasks share.
//
// Lock order: every task that takes more than one of these locks takes them in this order and
// no other:
//   ConnectionMode -> command-and-control socket slot -> ping counter
//   ConnectionMode -> socket slot -> shared channel manager -> its channel map -> one channel
// `program_logs_current` is taken only after the channel map has been released.
namespace vendari::parts::cc::cc_global {

enum class ConnectionMode : std::uint8_t {
  Online = 0,      // the last authentication succeeded
  Autonomous = 1,  // the last one failed, or none has succeeded since start
};

using SharedConnectionMode = std::shared_ptr<runtime::AsyncMutex<ConnectionMode>>;

// What command and control's tasks and request handlers share: built once, by `CommandControl`,
// and alive for as long as the process. Each task and handler gets a copy of this record, which
// is cheap: references, and the handles of the shared locks.
struct Shared {
  const settings::AgentSettings& settings;  // endpoints, directories, timings
  runtime::Clock& clock;                    // every "now" and every wait
  net::any_io_executor executor;            // where tasks run, each on a strand of its own
  runtime::BlockingExecutor blocking;       // file work and child processes, off the I/O threads
  const network::transport::Transport& transport;  // proxies and TLS of every connection
  // A fresh engine client for each use, so an engine restart leaves nothing stale behind; a
  // client is used from one strand only.
  const deploy::engine_client::EngineClientFactory& engine;
  api::AgentApi& api;  // the cloud's REST calls
  SharedConnectionMode connection_mode;
  channel_manager::manager::SharedChannelManager channels;
  runtime::SharedFlag program_logs_current;
};

}  // namespace vendari::parts::cc::cc_global
