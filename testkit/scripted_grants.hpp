#pragma once
#include <optional>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/net.hpp"

namespace vendari::testkit {

// The cloud's channel grants as the test sets them; every call gets the current answer. It
// starts as an empty list: nothing granted yet. Nothing stands for a failed fetch.
class ScriptedGrants final : public channel_manager::manager::ChannelApiProvider {
 public:
  using Grants = std::optional<std::vector<channel_manager::manager::ChannelGrant>>;

  net::awaitable<Grants> get_channel_grants() override { co_return answer; }

  Grants answer = std::vector<channel_manager::manager::ChannelGrant>{};
};

}  // namespace vendari::testkit
