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

}  // namespace vendari::parts::strict_json
