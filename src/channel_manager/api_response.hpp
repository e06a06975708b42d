#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// The cloud's record of the log channels the agent may use.
namespace vendari::channel_manager::api_response {

// What a channel carries; the manager opens only "program-log-channel".
struct ChannelType {
  std::string type;        // "type"
  std::string program_id;  // "programId": the program whose logs go there

  friend bool operator==(const ChannelType&, const ChannelType&) = default;
};

// One granted channel.
struct ChannelGrant {
  std::string url;           // "url": ws:// or wss://, used as given
  std::string channel_name;  // "channelName": "program-log-channel-{program id}" for log channels
  ChannelType channel_type;  // "channelType"

  friend bool operator==(const ChannelGrant&, const ChannelGrant&) = default;
};

// The body of a successful grants call: a JSON array of grants, in the order received. Strict:
// every required key present with the right type, no key twice anywhere; unknown keys are
// skipped. One bad grant makes the whole reply undecodable. The error says what is wrong, never
// a value.
tl::expected<std::vector<ChannelGrant>, std::string> decode_channel_grants(std::string_view body);

}  // namespace vendari::channel_manager::api_response
