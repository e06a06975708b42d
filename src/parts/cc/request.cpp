#include "parts/cc/request.hpp"

#include <utility>

namespace vendari::parts::cc::request {
namespace {

constexpr std::string_view kRemoveProgram = "request:remove-program";

// The string `type` of an object, if it has one.
std::optional<std::string> type_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  return type->get<std::string>();
}

}  // namespace

Request Request::decode(std::string_view payload) {
  Request request;
  auto parsed = text::strict_json::parse_envelope(payload);
  if (!parsed) {
    // Neither handled nor acknowledged: a key given twice at the top could be read two ways,
    // and the acknowledgement must follow the same reading as the dispatch.
    request.malformed = std::move(parsed.error());
    return request;
  }
  request.type = type_of(*parsed);
  if (!request.type) return request;
  request.acknowledge = *request.type != kRemoveProgram;
  if (const auto data = parsed->find("data"); data != parsed->end()) {
    request.data = std::move(*data);
  }
  return request;
}

}  // namespace vendari::parts::cc::request
