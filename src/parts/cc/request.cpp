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
  auto parsed = strict_json::parse_envelope(payload);
  if (!parsed) {
    // A top-level key given twice makes the request malformed for dispatch, yet the queue has
    // always been told it arrived when a lenient reading finds a type: the last one given.
    if (parsed.error().kind == strict_json::ErrorKind::DuplicateKey) {
      if (const auto lenient = strict_json::parse_last_key_wins(payload)) {
        const auto type = type_of(*lenient);
        request.acknowledge = type && *type != kRemoveProgram;
      }
    }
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
