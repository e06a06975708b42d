/*
 * Wraps a log line and its time in two JSON layers, the inner one dumped to text and
 * base64-encoded into the outer.
 */
#include "parts/log_payload.hpp"

#include "parts/text/encoding.hpp"
#include "parts/text/rfc3339.hpp"

namespace vendari::parts::log_payload {

std::optional<nlohmann::json> create_payload(std::string_view log_text, std::string_view time) {
  const auto instant = text::rfc3339::parse(time);
  if (!instant) return std::nullopt;
  // ordered_json keeps "body" before "createdAt"; the plain json type would sort the keys.
  nlohmann::ordered_json inner;
  inner["body"] = log_text;
  // One second past the epoch gives 1000000000.
  if (const auto nanoseconds = text::rfc3339::to_sys_nanoseconds(*instant)) {
    inner["createdAt"] = nanoseconds->time_since_epoch().count();
  } else {
    inner["createdAt"] = nullptr;
  }
  // The default error handler would throw on bytes that are not UTF-8.
  const std::string text =
      inner.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return nlohmann::json{{"payload", text::encoding::encode_base64(text)}};
}

}  // namespace vendari::parts::log_payload
