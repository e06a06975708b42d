#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "channel_manager/manager.hpp"
#include "parts/config.hpp"
#include "parts/net.hpp"
#include "parts/network/http_client.hpp"
#include "parts/network/transport.hpp"

// The channel grants from the cloud's REST API.
namespace vendari::channel_manager::api {

using api_response::ChannelGrant;

class ChannelApiClient final : public manager::ChannelApiProvider {
 public:
  // Takes the identity from `config` once, here (a missing key ends the agent, as every reader
  // of the configuration does). `api_base_url` has no trailing slash. Each ask for the grants
  // ends by `timeout`, which a cloud that accepts the connection and then stays silent would
  // otherwise stretch to the HTTP client's own limits (minutes).
  ChannelApiClient(std::string api_base_url, const parts::config::AgentConfig& config,
                   parts::network::transport::Transport transport,
                   std::chrono::milliseconds timeout);

  // GET /agent/authenticated/web-socket-channels with the identity headers. Every failure,
  // running out of time included, is logged at debug and gives nothing; an empty list is a
  // success.
  net::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

 private:
  const std::string base_url_;
  const std::string agent_id_;
  const std::string agent_secret_;  // never logged
  const std::chrono::milliseconds timeout_;
  parts::network::http_client::HttpClient client_;
};

}  // namespace vendari::channel_manager::api
