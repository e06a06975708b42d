#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "parts/network/websocket.hpp"
#include "parts/runtime/async_mutex.hpp"

// One open log channel, as the channel manager keeps it.
namespace vendari::channel_manager::sockets {

// Everything here is used on the manager's strand only. The connection and its program never
// change once the channel is open; the sweeps change `pings_in_flight` between their waits.
struct Socket {
  Socket(parts::network::websocket::ConnectionPtr connection, std::string program)
      : stream(std::move(connection)), program_id(std::move(program)) {}

  parts::network::websocket::ConnectionPtr stream;
  std::string program_id;  // whose logs the channel carries, from its grant
  // Keep-alive pings sent since the last frame came in on the channel.
  std::uint16_t pings_in_flight = 0;
  // Held by whoever writes on the connection (a batch, a line, a ping), one at a time, for no
  // longer than the connection's write limit. Nobody waits for it while holding the channel map,
  // and the keep-alive does not wait for it at all.
  parts::runtime::AsyncMutex<std::monostate> writing;
};

using SharedSocket = std::shared_ptr<Socket>;
// By channel name as granted; iterated in name order.
using ChannelMap = std::map<std::string, SharedSocket>;

}  // namespace vendari::channel_manager::sockets
