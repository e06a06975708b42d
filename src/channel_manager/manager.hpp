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
#include "channel_manager/sockets.hpp"
#include "parts/net.hpp"
#include "parts/network/transport.hpp"
#include "parts/network/websocket.hpp"
#include "parts/runtime/async_mutex.hpp"
#include "parts/runtime/clock.hpp"
#include "parts/settings.hpp"

// The per-program log channels: the cloud grants one WebSocket channel per program, on which
// the agent publishes that program's log lines.
namespace vendari::channel_manager::manager {

namespace runtime = parts::runtime;
using api_response::ChannelGrant;

// Where the grants come from: the cloud's REST API, or a test's stand-in.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The granted channels in the order the cloud lists them, or nothing when they could not be
  // fetched; the reason is logged by the provider.
  virtual net::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

enum class ChannelProviderErrKind {
  WebSocketConnErr,              // opening a channel failed
  UnknownWebSocketTypeReturned,  // a grant names a channel type other than program logs
  CannotSendMsgErr,              // writing to a channel failed
  NoChannelFound,                // no open channel belongs to the program
  NoGrants,                      // the grants were not obtained
  TimeoutErr,
  NoAcknowledgmentErr,
  SocketErr,
};

// The error of every channel operation: its kind and one text (the peer's words, a program
// identifier, a channel type).
struct ChannelProviderErr {
  ChannelProviderErrKind kind = ChannelProviderErrKind::SocketErr;
  std::string text;

  friend bool operator==(const ChannelProviderErr&, const ChannelProviderErr&) = default;
};

// The display form: "Cannot send message: broken pipe".
std::string to_string(const ChannelProviderErr& error);
// The debug form: the kind's name, then the text quoted and escaped in parentheses,
// `NoGrants("No channel grants found.")`.
std::string debug_string(const ChannelProviderErr& error);

using ChannelResult = tl::expected<void, ChannelProviderErr>;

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

// A manager without any channel: refreshing finds nothing to open, and there is nowhere to
// publish. For the users' tests that need no channel.
class NoChannels final : public ChannelManager {
 public:
  net::awaitable<ChannelResult> update_managed_channels(runtime::SharedFlag) override;
  net::awaitable<bool> has_channel(std::string) override;
  net::awaitable<ChannelResult> send_program_log(std::string program_id, std::string,
                                                 std::string) override;
  net::awaitable<ChannelResult> send_program_batch_logs(std::string program_id,
                                                        std::vector<std::string>) override;
};

// What the WebSocket manager works with.
struct ChannelManagerContext {
  std::shared_ptr<ChannelApiProvider> channel_api;
  parts::network::transport::Transport transport;  // the proxy and TLS settings of every channel
  runtime::Clock* clock = nullptr;
  std::filesystem::path positions_dir;  // the programs' log positions
  parts::settings::Timings timings;
};

// The channels granted by the cloud, each a WebSocket connection kept open, pinged and read by
// three tasks started at `initialize`:
//   - the refresh asks for the grants every `channel_refresh_period` and opens new ones;
//   - the keep-alive sweep, every `channel_keep_alive_pause`, pings each channel; a channel with
//     one or two pings unanswered freezes its program's log position (a pause of
//     `channel_unanswered_ping_pause` follows), one with three is dropped, as is one whose ping
//     cannot be written. A channel busy writing is not waited for: its ping counts as
//     unanswered;
//   - the message sweep, woken by each frame that arrives on a channel, takes at most one frame
//     per channel, sweep after sweep while they find frames: any frame counts as an answer, and
//     a text unfreezes the program's position.
// A copy shares the provider and the channels. Everything runs on one strand of the executor
// given, so no operation blocks a thread. Every write on a channel (a batch's chunk, a line, a
// ping) ends within `channel_write_limit`, or the channel's connection is closed and the channel
// goes at the next keep-alive sweep. The channel map is held only to look at it or change it,
// never across a write, an open or a pause; a channel's writer lock is taken after the map is
// released, and `program_logs_current` last.
class WebSocketChannelManager final : public ChannelManager {
 public:
  // No channels yet.
  WebSocketChannelManager(ChannelManagerContext context, net::any_io_executor executor);

  // Opens every granted channel (a failing grant does not keep the later ones from being
  // opened) and starts the three tasks, whatever the grants gave: the refresh picks them up
  // once the cloud answers. The first failure is the result; `NoGrants` when the grants could
  // not be fetched. The tasks start only once per set of copies.
  net::awaitable<ChannelResult> initialize(runtime::SharedFlag program_logs_current);

  // Opens the granted channels whose names are not open yet, each announced at info; a failing
  // grant does not keep the later ones from being opened, and the first failure is the result.
  net::awaitable<ChannelResult> update_managed_channels(
      runtime::SharedFlag program_logs_current) override;
  net::awaitable<bool> has_channel(std::string channel_name) override;
  // Writes the line's message (see parts/log_payload) on the first channel of the program, in
  // name order. Without a channel, or when the write fails, the program's log position moves
  // back to this line's time.
  net::awaitable<ChannelResult> send_program_log(std::string program_id, std::string log_text,
                                                 std::string time) override;
  // Writes the messages on the first channel of the program, in name order, in chunks of 100
  // with `channel_chunk_pause` after each, each chunk within the write limit; the first failing
  // write ends it.
  net::awaitable<ChannelResult> send_program_batch_logs(std::string program_id,
                                                        std::vector<std::string> messages) override;

  // Opens the grant's channel, then keeps it under its name, replacing (and closing) a channel
  // of that name; then clears `program_logs_current`. Only "program-log-channel" is opened.
  // Kept for the documented interface; the agent itself does not call it.
  net::awaitable<ChannelResult> add_managed_channel(ChannelGrant grant,
                                                    runtime::SharedFlag program_logs_current);

  // A connection to `url` (ws or wss) within `channel_open_limit`, reading frames of every kind.
  // Kept for the documented interface; the agent itself does not call it.
  net::awaitable<tl::expected<parts::network::websocket::ConnectionPtr, ChannelProviderErr>>
  get_web_socket(std::string url);

 private:
  struct Shared;
  net::awaitable<ChannelResult> initialize_here(runtime::SharedFlag program_logs_current);
  net::awaitable<ChannelResult> update_here(runtime::SharedFlag program_logs_current);
  net::awaitable<ChannelResult> add_here(ChannelGrant grant,
                                         runtime::SharedFlag program_logs_current);
  // `channel_name`, when given, names the channel in the line that says it ended.
  net::awaitable<tl::expected<parts::network::websocket::ConnectionPtr, ChannelProviderErr>>
  open_here(std::string url, std::string channel_name);
  // The program's first channel in name order, or nothing; holds the map only for the look.
  net::awaitable<sockets::SharedSocket> channel_of_here(std::string program_id);
  net::awaitable<ChannelResult> send_log_here(std::string program_id, std::string log_text,
                                              std::string time);
  net::awaitable<ChannelResult> send_batch_here(std::string program_id,
                                                std::vector<std::string> messages);
  // The tasks hold what they use (a copy of the manager, the shared state), never `this`: the
  // manager that started them may be gone long before them.
  void handle_channels(runtime::SharedFlag program_logs_current);
  void handle_keep_alives();
  void handle_message_processing();
  static net::awaitable<void> refresh_channels(WebSocketChannelManager manager,
                                               runtime::SharedFlag program_logs_current);
  static net::awaitable<void> keep_alive_sweeps(std::shared_ptr<Shared> shared);
  static net::awaitable<void> message_sweeps(std::shared_ptr<Shared> shared);
  // What a frame from the cloud means for its channel.
  static void take_frame(const ChannelManagerContext& context, const std::string& name,
                         sockets::Socket& socket, const parts::network::websocket::Frame& frame);
  // The channels open now, in map order.
  static net::awaitable<std::vector<std::pair<std::string, sockets::SharedSocket>>> entries(
      const Shared& shared);
  // Closes the channel and removes it from the map, unless the name was opened anew meanwhile.
  static net::awaitable<void> drop(const Shared& shared, const std::string& name,
                                   const sockets::SharedSocket& socket);

  std::shared_ptr<Shared> shared_;
};

// The keep-alive sweep's table: a header row ("Channel", "Pings in flight") and one row per
// channel, framed in "+", "-" and "|", columns as wide as their widest cell.
std::string render_channel_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows);

// The one manager of the agent, shared by its users behind a mutex (see the lock order in
// parts/cc/cc_global.hpp).
using SharedChannelManager = std::shared_ptr<runtime::AsyncMutex<std::unique_ptr<ChannelManager>>>;

inline SharedChannelManager share(std::unique_ptr<ChannelManager> manager) {
  return std::make_shared<runtime::AsyncMutex<std::unique_ptr<ChannelManager>>>(std::move(manager));
}

}  // namespace vendari::channel_manager::manager
