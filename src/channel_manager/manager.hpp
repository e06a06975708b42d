#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "channel_manager/api_response.hpp"
#include "channel_manager/errors.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/network/websocket.hpp"
#include "parts/runtime.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

// The per-program log channels: the cloud grants one WebSocket channel per program, on which
// the agent publishes that program's log lines.
namespace vendari::channel_manager::manager {

namespace runtime = parts::runtime;
using api_response::ChannelGrant;
using errors::ChannelProviderErr;
using errors::ChannelResult;

// Where the grants come from: the cloud's REST API, or a test's stand-in.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The granted channels in the order the cloud lists them, or nothing when they could not be
  // fetched; the reason is logged by the provider.
  virtual net::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

// "program-log-channel-{program id}": the name under which a program's channel is granted.
std::string program_log_channel_name(std::string_view program_id);

// The manager of the log channels. Callers reach it only through `SharedChannelManager`, so
// that one caller at a time uses it.
class ChannelManager {
 public:
  virtual ~ChannelManager() = default;

  // Opens the channels granted since the last call; an open channel is never replaced. Adding
  // a channel clears `program_logs_current`, so log streaming restarts and picks it up.
  virtual net::awaitable<ChannelResult> update_managed_channels(
      runtime::SharedFlag program_logs_current) = 0;

  // Whether a channel of this name is open.
  virtual net::awaitable<bool> has_channel(std::string channel_name) = 0;

  // Publishes one log line of the program, `log_text` written at `time` (RFC 3339), on the
  // program's channel.
  virtual net::awaitable<ChannelResult> send_program_log(std::string program_id,
                                                         std::string log_text,
                                                         std::string time) = 0;

  // Writes the program's ready-made messages (one text frame each) on its channel. Success
  // means every message was written; a failure leaves the rest unsent.
  virtual net::awaitable<ChannelResult> send_program_batch_logs(
      std::string program_id, std::vector<std::string> messages) = 0;
};

// What the WebSocket manager works with.
struct ChannelManagerContext {
  std::shared_ptr<ChannelApiProvider> channel_api;
  parts::network::transport::Transport transport;  // the proxy and TLS settings of every channel
  runtime::Clock* clock = nullptr;
  std::filesystem::path positions_dir;  // the programs' log positions
  // Where the position files are read and written: nothing may block the strand's thread.
  runtime::BlockingExecutor blocking;
  parts::settings::Timings timings;
};

// The channels granted by the cloud, each a WebSocket connection kept open, pinged and read by
// three tasks started at `initialize`: the refresh, which asks for the grants every
// `channel_refresh_period` and opens new ones, and the keep-alive and message sweeps
// (channel_manager/sweeps), which ping the channels, drop the silent ones and read what the
// cloud sends.
// There is one manager of the agent's channels, shared behind its lock (`SharedChannelManager`);
// it cannot be copied, and its tasks hold its shared state, not the manager. Everything runs on
// one strand of the executor given, so no operation blocks a thread. Every write on a channel (a
// batch's chunk, a line, a ping) ends within `channel_write_limit`, or the channel's connection is
// closed and the channel goes at the next keep-alive sweep. The channel map (channel_manager/
// registry) is held only to look at it or change it, never across a write, an open or a pause; a
// channel's writer lock is taken after the map is released, and `program_logs_current` last.
class WebSocketChannelManager final : public ChannelManager {
 public:
  // No channels yet.
  WebSocketChannelManager(ChannelManagerContext context, net::any_io_executor executor);
  WebSocketChannelManager(const WebSocketChannelManager&) = delete;
  WebSocketChannelManager& operator=(const WebSocketChannelManager&) = delete;

  // Opens every granted channel (a failing grant does not keep the later ones from being
  // opened) and starts the three tasks, whatever the grants gave: the refresh picks them up
  // once the cloud answers. The first failure is the result; `NoGrants` when the grants could
  // not be fetched. The tasks start only at the first call.
  net::awaitable<ChannelResult> initialize(runtime::SharedFlag program_logs_current);

  // Opens the granted channels whose names are not open yet, each announced at info; a failing
  // grant does not keep the later ones from being opened, and the first failure is the result.
  net::awaitable<ChannelResult> update_managed_channels(
      runtime::SharedFlag program_logs_current) override;
  net::awaitable<bool> has_channel(std::string channel_name) override;
  // Writes the line's message (see parts/log_payload) on the first channel of the program, in
  // name order. Without a channel, or when the write fails, the program's log position moves
  // back to this line's time, on the blocking pool; the result comes once the file is written.
  net::awaitable<ChannelResult> send_program_log(std::string program_id, std::string log_text,
                                                 std::string time) override;
  // Writes the messages on the first channel of the program, in name order, in chunks of 100
  // with `channel_chunk_pause` after each, each chunk within the write limit; the first failing
  // write ends it.
  net::awaitable<ChannelResult> send_program_batch_logs(std::string program_id,
                                                        std::vector<std::string> messages) override;

  // Opens the grant's channel, then keeps it under its name, replacing (and closing) a channel
  // of that name; then clears `program_logs_current`. Only "program-log-channel" is opened.
  // Part of this module's interface, though the agent itself does not call it.
  net::awaitable<ChannelResult> add_managed_channel(ChannelGrant grant,
                                                    runtime::SharedFlag program_logs_current);

  // A connection to `url` (ws or wss) within `channel_open_limit`, reading frames of every kind.
  // Part of this module's interface, though the agent itself does not call it.
  net::awaitable<tl::expected<parts::network::websocket::ConnectionPtr, ChannelProviderErr>>
  get_web_socket(std::string url);

 private:
  // The channels, the context and the strand, shared with the tasks: they hold this state, never
  // `this`, as the manager may be gone long before them.
  class Shared;

  std::shared_ptr<Shared> shared_;
};

// The one manager of the agent, shared by its users behind a mutex (see the lock order in
// parts/cc/cc_global.hpp).
using SharedChannelManager = std::shared_ptr<runtime::AsyncMutex<std::unique_ptr<ChannelManager>>>;

inline SharedChannelManager share(std::unique_ptr<ChannelManager> manager) {
  return std::make_shared<runtime::AsyncMutex<std::unique_ptr<ChannelManager>>>(std::move(manager));
}

}  // namespace vendari::channel_manager::manager
