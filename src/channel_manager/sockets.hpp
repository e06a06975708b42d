#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "parts/runtime/async_mutex.hpp"
#include "parts/websocket.hpp"

// One open log channel, as the channel manager keeps it.
namespace vendari::channel_manager::sockets {

struct Socket {
  parts::websocket::ConnectionPtr stream;
  std::string program_id;  // whose logs the channel carries, from its grant
  // Keep-alive pings sent since the last frame came in on the channel.
  std::uint16_t pings_in_flight = 0;
};

using SharedSocket = std::shared_ptr<parts::runtime::AsyncMutex<Socket>>;
// By channel name as granted; iterated in name order.
using ChannelMap = std::map<std::string, SharedSocket>;
using SharedChannelMap = std::shared_ptr<parts::runtime::AsyncMutex<ChannelMap>>;

}  // namespace vendari::channel_manager::sockets
