#include "channel_manager/sweeps.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channel_manager/positions.hpp"
#include "channel_manager/table.hpp"
#include "parts/logging.hpp"
#include "parts/network/websocket.hpp"

namespace vendari::channel_manager::sweeps {
namespace {

using parts::logging::printable;
using sockets::Socket;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = parts::logging::module_logger("vendari::channel_manager::sweeps");
  return instance;
}

constexpr std::uint16_t kPingsBeforeRemoval = 3;

// What a frame from the cloud means for its channel.
net::awaitable<void> take_frame(const SweepContext& context, const std::string& name,
                                Socket& socket, const parts::network::websocket::Frame& frame) {
  using Kind = parts::network::websocket::Frame::Kind;
  socket.pings_in_flight = 0;
  switch (frame.kind) {
    case Kind::Text:
      // Whatever the text says, the cloud receives: the position may move again.
      co_await positions::set_refresh_tailing(context.blocking, context.positions_dir,
                                              socket.program_id, false);
      break;
    case Kind::Pong:
      break;
    case Kind::Binary:
    case Kind::Ping:
    case Kind::Close:
      logger()->debug("Unsupported message type received on channel {}.", printable(name));
      break;
  }
}

}  // namespace

net::awaitable<void> keep_alive_sweeps(SweepContext context) {
  // Not `every`: a pause comes before each sweep, and a late channel's pause pushes the next back.
  for (;;) {
    logger()->debug("Pinging program channels.");
    co_await context.clock->sleep_for(context.timings.channel_keep_alive_pause);
    // The sweep works on the channels open at its start and holds the map only to look at it
    // and to remove one, never across a ping or a pause.
    const auto channels = co_await context.channels->entries();

    std::vector<std::pair<std::string, std::uint16_t>> rows;
    for (const auto& [name, socket] : channels) {
      rows.emplace_back(printable(name), socket->pings_in_flight);
    }
    logger()->debug("\n{}", table::render_channel_table(rows));

    for (const auto& [name, socket] : channels) {
      if (socket->pings_in_flight >= kPingsBeforeRemoval) {
        logger()->debug("Channel '{}' failed to respond after {} pings. Removing it.",
                        printable(name), socket->pings_in_flight);
        co_await context.channels->drop(name, socket);
        continue;
      }
      const std::uint16_t unanswered = socket->pings_in_flight;
      // Counted before the ping is written: a frame that comes meanwhile answers it.
      ++socket->pings_in_flight;
      if (auto writing = socket->writing.try_lock()) {
        if (const auto failed = co_await socket->stream->ping(); failed) {
          writing->unlock();
          co_await context.channels->drop(name, socket);
          continue;
        }
      } else {
        // A write under way, perhaps to a peer that stopped reading: this sweep does not wait
        // for it, and the ping it could not send counts as one left unanswered.
        logger()->debug("Channel '{}' is busy writing; its ping counts as unanswered.",
                        printable(name));
      }
      if (unanswered > 0) {
        // The channel is late: the position stays where it was until the channel answers, so
        // a restarted tailing sends the lines of the gap again.
        co_await positions::set_refresh_tailing(context.blocking, context.positions_dir,
                                                socket->program_id, true);
        logger()->debug("Instructed to re-position the logs for program_id {}",
                        printable(socket->program_id));
        co_await context.clock->sleep_for(context.timings.channel_unanswered_ping_pause);
      }
    }
  }
}

net::awaitable<void> message_sweeps(SweepContext context) {
  for (;;) {
    // Woken by a frame queued on any channel; sweeps go on back to back while they find frames,
    // one per channel and sweep.
    co_await context.arrivals.wait();
    bool took = true;
    while (took) {
      took = false;
      // Taking a frame writes nothing, so no channel's writer is waited for.
      const auto channels = co_await context.channels->entries();
      for (const auto& [name, socket] : channels) {
        const auto frame = co_await socket->stream->next_frame(*context.clock, {});
        if (!frame) continue;  // nothing came, or the connection ended: the keep-alive decides
        took = true;
        co_await take_frame(context, name, *socket, *frame);
      }
    }
  }
}

}  // namespace vendari::channel_manager::sweeps
