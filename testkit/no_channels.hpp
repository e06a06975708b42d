#pragma once
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/net.hpp"
#include "parts/runtime/async_mutex.hpp"

namespace vendari::testkit {

// A channel manager without any channel: refreshing finds nothing to open, and there is nowhere
// to publish. For the tests and benchmarks that need no channel.
class NoChannels final : public channel_manager::manager::ChannelManager {
 public:
  using ChannelResult = channel_manager::errors::ChannelResult;

  net::awaitable<ChannelResult> update_managed_channels(parts::runtime::SharedFlag) override;
  net::awaitable<bool> has_channel(std::string) override;
  net::awaitable<ChannelResult> send_program_log(std::string program_id, std::string,
                                                 std::string) override;
  net::awaitable<ChannelResult> send_program_batch_logs(std::string program_id,
                                                        std::vector<std::string>) override;
};

}  // namespace vendari::testkit
