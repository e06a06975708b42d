#include "parts/strict_json.hpp"

#include <set>
#include <vector>

namespace vendari::parts::strict_json {
namespace {

struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses with `check` watching every event; syntax errors and the check's refusals come back
// as the error text.
tl::expected<json, std::string> parse_checked(std::string_view text,
                                              const json::parser_callback_t& check) {
  try {
    return json::parse(text.begin(), text.end(), check);
  } catch (const json::exception& error) {
    return tl::unexpected(std::string(error.what()));
  } catch (const DuplicateKey& error) {
    return tl::unexpected(std::string(error.what()));
  }
}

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
  return parse_checked(text, check);
}

tl::expected<json, std::string> parse_envelope(std::string_view text) {
  struct Open {
    std::set<std::string> keys;
    bool doubled = false;  // a key was named twice in this value or below it
  };
  std::vector<Open> open_values;  // objects and arrays being read, innermost last
  const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        open_values.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_values.back().keys.insert(parsed.get<std::string>()).second) {
          if (open_values.size() == 1) {
            throw DuplicateKey("duplicate key \"" + parsed.get<std::string>() + "\"");
          }
          open_values.back().doubled = true;
        }
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: {
        const bool doubled = open_values.back().doubled;
        open_values.pop_back();
        if (doubled && open_values.size() == 1) return false;  // leave the member out
        if (doubled && !open_values.empty()) open_values.back().doubled = true;
        break;
      }
      default:
        break;
    }
    return true;
  };
  return parse_checked(text, check);
}

}  // namespace vendari::parts::strict_json
