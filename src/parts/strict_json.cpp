#include "parts/strict_json.hpp"

#include <set>
#include <vector>

namespace vendari::parts::strict_json {
namespace {

struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

tl::expected<json, std::string> parse(std::string_view text) {
  // One set of seen keys per object being read, innermost last.
  std::vector<std::set<std::string>> open_objects;
  const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey("duplicate key \"" + parsed.get<std::string>() + "\"");
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), check);
  } catch (const json::exception& error) {
    return tl::unexpected(std::string(error.what()));
  } catch (const DuplicateKey& error) {
    return tl::unexpected(std::string(error.what()));
  }
}

}  // namespace vendari::parts::strict_json
