/*
 * Answers every channel request at once, without waiting on anything: a refresh succeeds, a look
 * for a channel says no, and both kinds of write fail through one helper that builds the error.
 */
#include "testkit/no_channels.hpp"

#include <utility>

namespace vendari::testkit {
namespace {

using channel_manager::errors::ChannelProviderErr;
using channel_manager::errors::ChannelProviderErrKind;
using channel_manager::errors::ChannelResult;

// The error carries the program's id as its text: a write for "p1" gives `NoChannelFound` with
// "p1".
ChannelResult no_channel_for(std::string program_id) {
  return ChannelResult(tl::unexpect,
                       ChannelProviderErr{.kind = ChannelProviderErrKind::NoChannelFound,
                                          .text = std::move(program_id)});
}

}  // namespace

net::awaitable<ChannelResult> NoChannels::update_managed_channels(parts::runtime::SharedFlag) {
  // A default-constructed result holds no error, so it counts as success.
  co_return ChannelResult();
}

net::awaitable<bool> NoChannels::has_channel(std::string) {
  co_return false;
}

net::awaitable<ChannelResult> NoChannels::send_program_log(std::string program_id, std::string,
                                                           std::string) {
  co_return no_channel_for(std::move(program_id));
}

net::awaitable<ChannelResult> NoChannels::send_program_batch_logs(std::string program_id,
                                                                  std::vector<std::string>) {
  co_return no_channel_for(std::move(program_id));
}

}  // namespace vendari::testkit
