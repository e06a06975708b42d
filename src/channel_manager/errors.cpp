#include "channel_manager/errors.hpp"

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vendari::channel_manager::errors {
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

}  // namespace vendari::channel_manager::errors
