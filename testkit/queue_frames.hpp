#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "parts/text/encoding.hpp"

namespace vendari::testkit {

// A queue frame as the cloud sends it: the request in base64 inside the envelope, with a key
// the agent skips.
inline std::string frame(std::string_view id, std::string_view request) {
  return nlohmann::json{{"messageId", id},
                        {"payload", parts::text::encoding::encode_base64(request)},
                        {"publishTime", "x"}}
      .dump();
}

// `depth` arrays inside one another.
inline std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace vendari::testkit
