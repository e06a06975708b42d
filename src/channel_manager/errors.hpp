#pragma once
#include <string>

#include <tl/expected.hpp>

// What can go wrong with a log channel, and the words for it.
namespace vendari::channel_manager::errors {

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

}  // namespace vendari::channel_manager::errors
