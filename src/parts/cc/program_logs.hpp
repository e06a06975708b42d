#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/net.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/runtime/watch.hpp"

// The programs' container logs on their way to the programs' log channels.
namespace vendari::parts::cc::program_logs {

using channel_manager::manager::SharedChannelManager;

// True stops log streaming: the program-logs task and every tailing task it started.
using ShutdownReceiver = runtime::WatchReceiver<bool>;

// The program-logs task: asks the cloud for the device's programs and starts a tailing task for
// each one that has a container, then waits until `shutdown` turns true (or its sender goes).
// Ends early, with an error line, when the containers or the programs cannot be listed.
net::awaitable<void> start_program_logs(ShutdownReceiver shutdown, cc_global::Shared shared);

// One tailing task: `tail_logs` until the shutdown signal changes in any way.
net::awaitable<void> run_tailing_task(std::string program_id, ShutdownReceiver shutdown,
                                      cc_global::Shared shared);

// Follows the program's container log from its stored position and hands the lines, in
// batches of at most 100 and about once per batch period, to the program's channel. Returns at
// once when the container does not run; otherwise runs until it is cancelled. When the log ends
// (the container stopped) it watches the container and follows it again once it runs. The
// stored position moves only after a batch has been written to the channel.
net::awaitable<void> tail_logs(std::string program_id, cc_global::Shared shared);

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
