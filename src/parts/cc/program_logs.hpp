#pragma once
#include <chrono>
#include <string>

#include "channel_manager/manager.hpp"
#include "parts/net.hpp"
#include "parts/runtime/clock.hpp"

// The programs' container logs on their way to the programs' log channels.
namespace vendari::parts::cc::program_logs {

using channel_manager::manager::ChannelResult;
using channel_manager::manager::SharedChannelManager;

// Publishes one line, "{RFC 3339 time} {text}", on the program's log channel. A program without
// a channel, or a line without a blank, is no error: nothing is sent. After a line was sent the
// manager stays locked for `pause` (through `clock`), which spaces out the lines of all
// programs; a failed send is logged at debug and returned.
net::awaitable<ChannelResult> send_log(SharedChannelManager channels, std::string program_id,
                                       std::string line, runtime::Clock& clock,
                                       std::chrono::milliseconds pause);

}  // namespace vendari::parts::cc::program_logs
