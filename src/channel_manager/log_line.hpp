#pragma once
#include <chrono>
#include <string>

#include "channel_manager/errors.hpp"
#include "channel_manager/manager.hpp"
#include "parts/net.hpp"
#include "parts/runtime/clock.hpp"

// A single log line of a program, published on its channel on its own rather than in a batch:
// the line a deployment leaves there.
namespace vendari::channel_manager::log_line {

// Publishes one line, "{RFC 3339 time} {text}", on the program's log channel. A program without
// a channel, or a line without a blank, is no error: nothing is sent. After a line was sent the
// manager stays locked for `pause` (through `clock`), which spaces out the lines of all
// programs; a failed send is logged at debug and returned.
net::awaitable<errors::ChannelResult> send_log(manager::SharedChannelManager channels,
                                               std::string program_id, std::string line,
                                               parts::runtime::Clock& clock,
                                               std::chrono::milliseconds pause);

}  // namespace vendari::channel_manager::log_line
