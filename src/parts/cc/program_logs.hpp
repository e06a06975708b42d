#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/deploy/engine_client.hpp"
#include "parts/net.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/runtime/watch.hpp"
#include "parts/settings.hpp"

// The programs' container logs on their way to the programs' log channels.
namespace vendari::parts::cc::program_logs {

using channel_manager::manager::SharedChannelManager;

// True stops log streaming: the program-logs task and every tailing task it started.
using ShutdownReceiver = runtime::WatchReceiver<bool>;

// What log streaming needs besides the channels; every task holds its own copy.
struct ProgramLogsContext {
  // Where the tailing tasks run, each on a strand of its own.
  net::any_io_executor executor;
  // A fresh engine client for each task; a client is used from one strand only.
  deploy::engine_client::EngineClientFactory engine;
  // The device's programs, as the cloud keeps them.
  std::shared_ptr<api::AgentApi> api;
  runtime::Clock* clock = nullptr;
  std::filesystem::path positions_dir;
  // Where the position files are read and written, away from the I/O threads.
  runtime::BlockingExecutor blocking;
  settings::Timings timings;
};

// The program-logs task: asks the cloud for the device's programs and starts a tailing task for
// each one that has a container, then waits until `shutdown` turns true (or its sender goes).
// Ends early, with an error line, when the containers or the programs cannot be listed.
net::awaitable<void> start_program_logs(ShutdownReceiver shutdown, SharedChannelManager channels,
                                        ProgramLogsContext context);

// One tailing task: `tail_logs` until the shutdown signal changes in any way.
net::awaitable<void> run_tailing_task(std::string program_id, ShutdownReceiver shutdown,
                                      SharedChannelManager channels, ProgramLogsContext context);

// Follows the program's container log from its stored position and hands the lines, in
// batches of at most 100 and about once per batch period, to the program's channel. Returns at
// once when the container does not run; otherwise runs until it is cancelled. When the log ends
// (the container stopped) it watches the container and follows it again once it runs. The
// stored position moves only after a batch has been written to the channel.
net::awaitable<void> tail_logs(std::string program_id, SharedChannelManager channels,
                               ProgramLogsContext context);

enum class BatchOutcome {
  NoChannel,  // the program has no channel; nothing was sent
  Written,    // every message was written to the channel
  Failed,     // the channel refused; logged at debug
};

// Writes the messages (one text frame each) to the program's channel, with the manager held
// for the send.
net::awaitable<BatchOutcome> send_batch_logs(std::string program_id,
                                             std::vector<std::string> messages,
                                             SharedChannelManager channels);

}  // namespace vendari::parts::cc::program_logs
