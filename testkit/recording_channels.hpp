#pragma once
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "channel_manager/errors.hpp"
#include "channel_manager/manager.hpp"
#include "parts/net.hpp"
#include "parts/runtime/async_mutex.hpp"

namespace vendari::testkit {

// The cloud's end of the log channels of the programs in `open`: records every line and every
// batch written, counts the refreshes and the looks for a channel, and fails each write while
// `failure` is set. A code path sends either single lines (a deployment's) or batches (the
// tailing's): the other kind, or a write to a program without a channel, fails the test.
class RecordingChannels final : public channel_manager::manager::ChannelManager {
 public:
  enum class Sends { Lines, Batches };
  explicit RecordingChannels(Sends sends, std::set<std::string> open_programs = {})
      : open(std::move(open_programs)), sends_(sends) {}

  net::awaitable<channel_manager::errors::ChannelResult> update_managed_channels(
      parts::runtime::SharedFlag) override {
    ++refreshes;
    co_return channel_manager::errors::ChannelResult();
  }
  net::awaitable<bool> has_channel(std::string name) override {
    ++asked;
    for (const auto& id : open) {
      if (name == channel_manager::manager::program_log_channel_name(id)) co_return true;
    }
    co_return false;
  }
  net::awaitable<channel_manager::errors::ChannelResult> send_program_log(
      std::string program_id, std::string text, std::string time) override {
    EXPECT_EQ(sends_, Sends::Lines) << "single lines were not expected here";
    EXPECT_TRUE(open.contains(program_id)) << program_id << " has no channel";
    if (failure) co_return channel_manager::errors::ChannelResult(tl::unexpect, *failure);
    std::lock_guard lock(mutex_);
    sent_.push_back(program_id + " | " + time + " | " + text);
    co_return channel_manager::errors::ChannelResult();
  }
  net::awaitable<channel_manager::errors::ChannelResult> send_program_batch_logs(
      std::string program_id, std::vector<std::string> messages) override {
    EXPECT_EQ(sends_, Sends::Batches) << "batches were not expected here";
    EXPECT_TRUE(open.contains(program_id)) << program_id << " has no channel";
    if (failure) co_return channel_manager::errors::ChannelResult(tl::unexpect, *failure);
    std::lock_guard lock(mutex_);
    batches_.push_back(std::move(messages));
    co_return channel_manager::errors::ChannelResult();
  }

  // The lines written, each as "{program id} | {time} | {text}".
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

  std::set<std::string> open;
  std::optional<channel_manager::errors::ChannelProviderErr> failure;
  int refreshes = 0;
  int asked = 0;  // looks for a channel, found or not

 private:
  const Sends sends_;
  mutable std::mutex mutex_;  // guards what was written: a deployment's line comes from a task
  std::vector<std::string> sent_;
  std::vector<std::vector<std::string>> batches_;
};

}  // namespace vendari::testkit
