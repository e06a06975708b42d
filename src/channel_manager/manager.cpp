#include "channel_manager/manager.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vendari::channel_manager::manager {
namespace {

struct KindWords {
  std::string_view name;
  std::string_view display;  // the pattern around the error's text
};

KindWords words_of(ChannelProviderErrKind kind) {
  switch (kind) {
    case ChannelProviderErrKind::WebSocketConnErr:
      return {"WebSocketConnErr", "WebSocket connection failed: {}"};
    case ChannelProviderErrKind::UnknownWebSocketTypeReturned:
      return {"UnknownWebSocketTypeReturned", "Unknown type of web socket returned: {}"};
    case ChannelProviderErrKind::CannotSendMsgErr:
      return {"CannotSendMsgErr", "Cannot send message: {}"};
    case ChannelProviderErrKind::NoChannelFound:
      return {"NoChannelFound", "No channel found for the given parameter: {}"};
    case ChannelProviderErrKind::NoGrants:
      return {"NoGrants", "No channel grants: {}"};
    case ChannelProviderErrKind::TimeoutErr:
      return {"TimeoutErr", "Timeout error: {}"};
    case ChannelProviderErrKind::NoAcknowledgmentErr:
      return {"NoAcknowledgmentErr", "No ack received error: {}"};
    case ChannelProviderErrKind::SocketErr:
      return {"SocketErr", "Socket error: {}"};
  }
  return {"SocketErr", "Socket error: {}"};
}

}  // namespace

std::string to_string(const ChannelProviderErr& error) {
  return fmt::format(fmt::runtime(words_of(error.kind).display), error.text);
}

std::string debug_string(const ChannelProviderErr& error) {
  // JSON's string form quotes and escapes the way a reader of the log expects: quotes,
  // backslashes and control characters come out escaped, so the text cannot break the line.
  return fmt::format(
      "{}({})", words_of(error.kind).name,
      nlohmann::json(error.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string program_log_channel_name(std::string_view program_id) {
  return fmt::format("program-log-channel-{}", program_id);
}

net::awaitable<ChannelResult> NoChannels::update_managed_channels(runtime::SharedFlag) {
  co_return ChannelResult();
}

net::awaitable<bool> NoChannels::has_channel(std::string) {
  co_return false;
}

namespace {

ChannelResult no_channel_for(std::string program_id) {
  return ChannelResult(tl::unexpect,
                       ChannelProviderErr{.kind = ChannelProviderErrKind::NoChannelFound,
                                          .text = std::move(program_id)});
}

}  // namespace

net::awaitable<ChannelResult> NoChannels::send_program_log(std::string program_id, std::string,
                                                           std::string) {
  co_return no_channel_for(std::move(program_id));
}

net::awaitable<ChannelResult> NoChannels::send_program_batch_logs(std::string program_id,
                                                                  std::vector<std::string>) {
  co_return no_channel_for(std::move(program_id));
}

}  // namespace vendari::channel_manager::manager
