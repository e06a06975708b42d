#pragma once
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// The message that carries one program log line on the program's log channel.
namespace vendari::parts::log_payload {

// The outer object {"payload": base64} whose base64 (standard alphabet, padded) holds the
// compact inner object {"body": log text, "createdAt": nanoseconds since the Unix epoch}, keys in
// that order. "createdAt" is null when the instant lies outside the signed 64-bit nanosecond
// range. Nothing when `time` is not an RFC 3339 date-time. Bytes of the text that are not UTF-8
// become U+FFFD, so that every line gives valid JSON.
std::optional<nlohmann::json> create_payload(std::string_view log_text, std::string_view time);

}  // namespace vendari::parts::log_payload
