#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "parts/text/strict_json.hpp"

// One request text of the command-and-control link, decoded once for both its dispatch and its
// acknowledgement, so the two cannot read it differently. Plain data: no runtime, no logging.
namespace vendari::parts::cc::request {

struct Request {
  // Why the text is not JSON the agent reads; `type` and `data` are then empty.
  std::optional<text::strict_json::Error> malformed;
  // The request's type: set when the text is an object whose `type` is a string.
  std::optional<std::string> type;
  // The request's argument; JSON null when absent, or when it names a key twice anywhere
  // inside, so that its handler refuses it rather than acting on one of two readings.
  nlohmann::json data;
  // Sent an acknowledgement once handled: a request with a string type, except a removal, which
  // the cloud learns about from the next state report instead.
  bool acknowledge = false;

  static Request decode(std::string_view payload);
};

}  // namespace vendari::parts::cc::request
