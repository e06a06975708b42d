/*
 * Checks that NoChannels accepts a channel manager's calls while it has no channels: a refresh
 * succeeds, a lookup finds nothing, and sending a program log fails with an error naming the
 * program.
 */
#include "testkit/no_channels.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "testkit/run_task.hpp"

namespace vendari::testkit {
namespace {

using channel_manager::errors::ChannelProviderErr;
using channel_manager::errors::ChannelProviderErrKind;

TEST(NoChannelsTest, RefreshesWithoutEffectAndHasNowhereToPublish) {
  NoChannels manager;
  auto flag = std::make_shared<parts::runtime::AsyncMutex<bool>>(true);
  EXPECT_TRUE(run_task(manager.update_managed_channels(flag)).has_value());
  // The flag went in as true, and the refresh must leave it so.
  EXPECT_TRUE(*run_task(flag->lock()));
  EXPECT_FALSE(
      run_task(manager.has_channel(channel_manager::manager::program_log_channel_name("p1"))));
  const auto sent = run_task(manager.send_program_log("p1", "line", "t"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), (ChannelProviderErr{ChannelProviderErrKind::NoChannelFound, "p1"}));
}

}  // namespace
}  // namespace vendari::testkit
