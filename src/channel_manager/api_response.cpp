/*
 * Decodes the grants reply in three layers: the array, each grant in it, and the channel type
 * nested in each grant. Every layer stops at its first error and hands the text up, so the caller
 * gets either all grants or one error.
 */
#include "channel_manager/api_response.hpp"

#include "parts/text/strict_json.hpp"

namespace vendari::channel_manager::api_response {
namespace {

using parts::text::strict_json::Record;

// Checks only that both strings can be read, not which type is named: an unknown type still
// decodes, and the choice is left to the caller.
tl::expected<ChannelType, std::string> decode_type(const Record& object) {
  auto type = object.string("type");
  if (!type) return tl::unexpected(to_string(type.error()));
  auto program_id = object.string("programId");
  if (!program_id) return tl::unexpected(to_string(program_id.error()));
  return ChannelType{.type = std::move(*type), .program_id = std::move(*program_id)};
}

tl::expected<ChannelGrant, std::string> decode_grant(const parts::text::strict_json::json& value) {
  if (!value.is_object()) return tl::unexpected(std::string("a grant is not an object"));
  const Record object{value, ""};
  auto url = object.string("url");
  if (!url) return tl::unexpected(to_string(url.error()));
  auto name = object.string("channelName");
  if (!name) return tl::unexpected(to_string(name.error()));
  const auto type_object = object.record("channelType");
  if (!type_object) return tl::unexpected(to_string(type_object.error()));
  auto type = decode_type(*type_object);
  if (!type) return tl::unexpected(type.error());
  return ChannelGrant{
      .url = std::move(*url), .channel_name = std::move(*name), .channel_type = std::move(*type)};
}

}  // namespace

tl::expected<std::vector<ChannelGrant>, std::string> decode_channel_grants(std::string_view body) {
  const auto reply = parts::text::strict_json::parse(body);
  if (!reply) return tl::unexpected(reply.error());
  // `{}` is refused here, while `[]` skips the loop and succeeds with no grants.
  if (!reply->is_array()) return tl::unexpected(std::string("expected a JSON array"));
  std::vector<ChannelGrant> grants;
  grants.reserve(reply->size());
  for (const auto& entry : *reply) {
    auto grant = decode_grant(entry);
    // Grants already collected are dropped: `[grant, 5]` gives only "a grant is not an object".
    if (!grant) return tl::unexpected(grant.error());
    grants.push_back(std::move(*grant));
  }
  return grants;
}

}  // namespace vendari::channel_manager::api_response
