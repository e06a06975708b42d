#pragma once
#include <filesystem>
#include <memory>

#include "channel_manager/registry.hpp"
#include "parts/net.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/runtime/notice.hpp"
#include "parts/settings.hpp"

// The two tasks that look after the open channels: the keep-alive sweep, which pings them and
// drops the silent ones, and the message sweep, which reads what the cloud sends on them.
namespace vendari::channel_manager::sweeps {

// What the sweeps work with, shared with the manager that starts them; both run on the
// manager's strand, as every use of a channel does.
struct SweepContext {
  std::shared_ptr<registry::ChannelRegistry> channels;
  // Rung by each channel's reading: a frame was queued, or the reading ended.
  parts::runtime::Notice arrivals;
  parts::runtime::Clock* clock = nullptr;
  std::filesystem::path positions_dir;  // the programs' log positions
  // Where the position files are written, away from the strand's thread.
  parts::runtime::BlockingExecutor blocking;
  parts::settings::Timings timings;
};

// Runs for ever: a pause of `channel_keep_alive_pause`, then one sweep over the channels open at
// its start, logged as a table of their pings in flight. A channel with three pings unanswered
// is dropped, as is one whose ping cannot be written; a channel busy writing is not waited for,
// and its ping counts as unanswered. A channel with one or two pings unanswered freezes its
// program's log position, and a pause of `channel_unanswered_ping_pause` follows.
net::awaitable<void> keep_alive_sweeps(SweepContext context);

// Runs for ever: woken by each frame that arrives on a channel, takes at most one frame per
// channel, sweep after sweep while they find frames. Any frame counts as an answer to the
// channel's pings, and a text unfreezes the program's position.
net::awaitable<void> message_sweeps(SweepContext context);

}  // namespace vendari::channel_manager::sweeps
