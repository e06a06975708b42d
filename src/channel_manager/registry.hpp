#pragma once
#include <string>
#include <utility>
#include <vector>

#include "channel_manager/sockets.hpp"
#include "parts/net.hpp"
#include "parts/runtime/async_mutex.hpp"

// The open log channels by name, as the manager and its sweeps share them.
namespace vendari::channel_manager::registry {

// The map of open channels behind its lock. Every operation holds the map only to look at it or
// change it, never across a write, an open or a pause, so nobody waits here for a channel's
// peer; a channel's writer lock is taken by the callers after the map is released.
class ChannelRegistry {
 public:
  // Whether a channel of this name is open.
  net::awaitable<bool> contains(std::string channel_name);
  // The program's first channel in name order, or nothing.
  net::awaitable<sockets::SharedSocket> channel_of(std::string program_id);
  // Keeps `socket` under `channel_name`; a channel of that name that it replaces is closed, and a
  // write still under way on it ends with its connection.
  net::awaitable<void> keep(std::string channel_name, sockets::SharedSocket socket);
  // The channels open now, in name order.
  net::awaitable<std::vector<std::pair<std::string, sockets::SharedSocket>>> entries();
  // Closes the channel and removes it, unless the name was opened anew meanwhile.
  net::awaitable<void> drop(std::string channel_name, sockets::SharedSocket socket);

 private:
  parts::runtime::AsyncMutex<sockets::ChannelMap> channels_;
};

}  // namespace vendari::channel_manager::registry
