#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vendari::parts::strict_json {

using json = nlohmann::json;

// Parses one JSON text. Besides syntax errors, an object that names a key twice is an error:
// peers' records must not be read two ways.
tl::expected<json, std::string> parse(std::string_view text);

// For an envelope whose members are read by different readers: the top-level object's own keys
// must be unique (an error otherwise), while a member whose value names a key twice anywhere
// inside it is left out, so its reader finds nothing rather than one of two readings.
tl::expected<json, std::string> parse_envelope(std::string_view text);

}  // namespace vendari::parts::strict_json
