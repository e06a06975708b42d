#include "channel_manager/api_response.hpp"

#include <fmt/format.h>

#include "parts/text/strict_json.hpp"

namespace vendari::channel_manager::api_response {
namespace {

using nlohmann::json;
using Decoded = tl::expected<std::string, std::string>;

tl::expected<const json*, std::string> required(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return tl::unexpected(fmt::format("missing field `{}`", key));
  return &*found;
}

Decoded required_string(const json& object, std::string_view key) {
  return required(object, key).and_then([&](const json* value) -> Decoded {
    if (!value->is_string()) return tl::unexpected(fmt::format("field `{}` is not a string", key));
    return value->get<std::string>();
  });
}

tl::expected<ChannelType, std::string> decode_type(const json& object) {
  auto type = required_string(object, "type");
  if (!type) return tl::unexpected(type.error());
  auto program_id = required_string(object, "programId");
  if (!program_id) return tl::unexpected(program_id.error());
  return ChannelType{.type = std::move(*type), .program_id = std::move(*program_id)};
}

tl::expected<ChannelGrant, std::string> decode_grant(const json& object) {
  if (!object.is_object()) return tl::unexpected(std::string("a grant is not an object"));
  auto url = required_string(object, "url");
  if (!url) return tl::unexpected(url.error());
  auto name = required_string(object, "channelName");
  if (!name) return tl::unexpected(name.error());
  const auto type_object = required(object, "channelType");
  if (!type_object) return tl::unexpected(type_object.error());
  if (!(*type_object)->is_object()) {
    return tl::unexpected(std::string("field `channelType` is not an object"));
  }
  auto type = decode_type(**type_object);
  if (!type) return tl::unexpected(type.error());
  return ChannelGrant{
      .url = std::move(*url), .channel_name = std::move(*name), .channel_type = std::move(*type)};
}

}  // namespace

tl::expected<std::vector<ChannelGrant>, std::string> decode_channel_grants(std::string_view body) {
  const auto reply = parts::text::strict_json::parse(body);
  if (!reply) return tl::unexpected(reply.error());
  if (!reply->is_array()) return tl::unexpected(std::string("expected a JSON array"));
  std::vector<ChannelGrant> grants;
  grants.reserve(reply->size());
  for (const auto& entry : *reply) {
    auto grant = decode_grant(entry);
    if (!grant) return tl::unexpected(grant.error());
    grants.push_back(std::move(*grant));
  }
  return grants;
}

}  // namespace vendari::channel_manager::api_response
