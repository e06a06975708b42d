#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "channel_manager/api_response.hpp"
#include "parts/net.hpp"
#include "parts/runtime/async_mutex.hpp"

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
// publish. It stands in until channels are granted to the agent.
class NoChannels final : public ChannelManager {
 public:
  net::awaitable<ChannelResult> update_managed_channels(runtime::SharedFlag) override;
  net::awaitable<bool> has_channel(std::string) override;
  net::awaitable<ChannelResult> send_program_log(std::string program_id, std::string,
                                                 std::string) override;
  net::awaitable<ChannelResult> send_program_batch_logs(std::string program_id,
                                                        std::vector<std::string>) override;
};

// The one manager of the agent, shared by its users behind a mutex (see the lock order in
// parts/cc/cc_global.hpp).
using SharedChannelManager = std::shared_ptr<runtime::AsyncMutex<std::unique_ptr<ChannelManager>>>;

inline SharedChannelManager share(std::unique_ptr<ChannelManager> manager) {
  return std::make_shared<runtime::AsyncMutex<std::unique_ptr<ChannelManager>>>(std::move(manager));
}

}  // namespace vendari::channel_manager::manager
