/*
 * Turns one GET to the cloud into a list of grants or nothing. The request is built from strings
 * fixed at construction, and only the body of a 2xx reply reaches the decoder in api_response.
 * Transport error, status and decoding are checked in that order, and each failure becomes the
 * same nullopt, so only the debug log tells them apart.
 */
#include "channel_manager/api.hpp"

#include "parts/logging.hpp"

namespace vendari::channel_manager::api {
namespace {

namespace http_client = parts::network::http_client;

// Created on the first call, so it does not depend on the order in which statics of other files
// are initialised.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = parts::logging::module_logger("vendari::channel_manager::api");
  return instance;
}

}  // namespace

ChannelApiClient::ChannelApiClient(std::string api_base_url,
                                   const parts::config::AgentConfig& config,
                                   parts::network::transport::Transport transport,
                                   std::chrono::milliseconds timeout)
    : base_url_(std::move(api_base_url)),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()),
      timeout_(timeout),
      client_(std::move(transport)) {}

net::awaitable<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
  http_client::HttpRequest request{
      .method = http_client::Method::Get,
      .url = base_url_ + "/agent/authenticated/web-socket-channels",
      .headers = {{.name = "Accept", .value = "application/json"},
                  {.name = "Agent-ID", .value = agent_id_, .identity = true},
                  {.name = "Agent-Secret", .value = agent_secret_, .identity = true}},
      .timeout = timeout_,
  };
  const auto reply = co_await client_.send(std::move(request));
  if (!reply) {
    logger()->debug("Failed to send request: {}", reply.error().text);
    co_return std::nullopt;
  }
  // 200 and 299 pass; a 304 or 404 ends here, even with a body that would decode.
  if (reply->status < 200 || reply->status > 299) {
    // The cloud's words, made safe for one log line; the status is not part of the record.
    logger()->debug("Get channel grants API call failed with status: Response body: {}",
                    parts::logging::printable(reply->body));
    co_return std::nullopt;
  }
  auto grants = api_response::decode_channel_grants(reply->body);
  if (!grants) {
    logger()->debug("Failed to deserialize response: {}", grants.error());
    co_return std::nullopt;
  }
  // An empty array arrives as an engaged optional holding an empty vector, which callers must keep
  // apart from nullopt.
  co_return std::move(*grants);
}

}  // namespace vendari::channel_manager::api
