#include "parts/text/strict_json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace vendari::parts::text::strict_json {
namespace {

// Thrown from the parser's callback to end the parse at once.
struct Refusal {
  Error error;
};

Error too_deep() {
  return Error{.kind = ErrorKind::TooDeep,
               .text = fmt::format("JSON nested deeper than {} levels", kMaxDepth)};
}

Error duplicate_key(const std::string& key) {
  // Quoted as JSON, so that a line break in a key cannot forge a log line.
  return Error{.kind = ErrorKind::DuplicateKey, .text = "duplicate key " + json(key).dump()};
}

// The parser's description without the position prefix and without the quoted text it read:
// "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing
// value - invalid literal; last read: 'tok'" becomes "syntax error while parsing value -
// invalid literal". What comes before "; last read" holds fixed words only.
std::string parse_error_kind(const json::parse_error& error) {
  std::string_view text = error.what();
  constexpr std::string_view kTextFollows = "; last read";
  text = text.substr(0, text.find(kTextFollows));
  if (const auto colon = text.find(": "); colon != std::string_view::npos) {
    text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

// The byte at which a lenient parse finds its first fault: the DOM parser's number overflow
// carries no position, so the text is read once more by a reader that keeps it.
struct FaultPosition : nlohmann::json_sax<json> {
  std::size_t byte = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    byte = position;
    return false;
  }
};

std::size_t fault_position(std::string_view text) {
  FaultPosition reader;
  (void)json::sax_parse(text.begin(), text.end(), &reader);
  return reader.byte;
}

// Parses with `check` watching every event after the depth check; syntax errors and refusals
// come back as the error.
tl::expected<json, Error> parse_checked(std::string_view text,
                                        const json::parser_callback_t& check) {
  const json::parser_callback_t bounded = [&](int depth, json::parse_event_t event, json& parsed) {
    // `depth` counts the arrays and objects around the one that starts.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth) {
      throw Refusal{too_deep()};
    }
    return check(depth, event, parsed);
  };
  try {
    return json::parse(text.begin(), text.end(), bounded);
  } catch (const json::parse_error& error) {
    return tl::unexpected(
        Error{.kind = ErrorKind::Syntax,
              .text = fmt::format("{} at byte {}", parse_error_kind(error), error.byte)});
  } catch (const json::out_of_range&) {
    // The only range error of parsing: a number beyond what a double holds.
    return tl::unexpected(
        Error{.kind = ErrorKind::NumberOutOfRange,
              .text = fmt::format("number out of range at byte {}", fault_position(text))});
  } catch (const Refusal& refusal) {
    return tl::unexpected(refusal.error);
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
          throw Refusal{duplicate_key(parsed.get<std::string>())};
        }
        break;
      default:
        break;
    }
    return true;
  };
  return parse_checked(text, check).map_error([](Error error) { return std::move(error.text); });
}

tl::expected<json, Error> parse_envelope(std::string_view text) {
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
          if (open_values.size() == 1) throw Refusal{duplicate_key(parsed.get<std::string>())};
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

namespace {

std::string_view type_words(FieldType type) {
  switch (type) {
    case FieldType::String:
      return "a string";
    case FieldType::Boolean:
      return "a boolean";
    case FieldType::Object:
      return "an object";
    case FieldType::Array:
      return "a list";
  }
  return "of another type";
}

bool has_type(const json& value, FieldType type) {
  switch (type) {
    case FieldType::String:
      return value.is_string();
    case FieldType::Boolean:
      return value.is_boolean();
    case FieldType::Object:
      return value.is_object();
    case FieldType::Array:
      return value.is_array();
  }
  return false;
}

// The field at `key` when it has the `expected` type; an optional one may also be absent or null,
// which gives a null pointer.
Field<const json*> typed(const Record& record, std::string_view key, FieldType expected,
                         bool optional) {
  const auto found = record.value.find(key);
  const bool absent = found == record.value.end() || (optional && found->is_null());
  if (absent && optional) return nullptr;
  const auto fault = [&](FieldErrorKind kind) {
    return tl::unexpected(FieldError{
        .kind = kind, .key = std::string(key), .path = record.path_of(key), .expected = expected});
  };
  if (absent) return fault(FieldErrorKind::Missing);
  if (!has_type(*found, expected)) return fault(FieldErrorKind::WrongType);
  return &*found;
}

}  // namespace

std::string to_string(const FieldError& error) {
  switch (error.kind) {
    case FieldErrorKind::Missing:
      return fmt::format("missing field `{}`", error.key);
    case FieldErrorKind::WrongType:
      return fmt::format("field `{}` is not {}", error.key, type_words(error.expected));
  }
  return fmt::format("field `{}` is unreadable", error.key);
}

std::string Record::path_of(std::string_view key) const {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

Field<std::string> Record::string(std::string_view key) const {
  return typed(*this, key, FieldType::String, false).map([](const json* found) {
    return found->get<std::string>();
  });
}

Field<bool> Record::boolean(std::string_view key) const {
  return typed(*this, key, FieldType::Boolean, false).map([](const json* found) {
    return found->get<bool>();
  });
}

Field<const json*> Record::array(std::string_view key) const {
  return typed(*this, key, FieldType::Array, false);
}

Field<Record> Record::record(std::string_view key) const {
  return typed(*this, key, FieldType::Object, false).map([&](const json* found) {
    return Record{*found, path_of(key)};
  });
}

Field<std::optional<std::string>> Record::optional_string(std::string_view key) const {
  return typed(*this, key, FieldType::String, true)
      .map([](const json* found) -> std::optional<std::string> {
        if (found == nullptr) return std::nullopt;
        return found->get<std::string>();
      });
}

Field<std::optional<bool>> Record::optional_boolean(std::string_view key) const {
  return typed(*this, key, FieldType::Boolean, true)
      .map([](const json* found) -> std::optional<bool> {
        if (found == nullptr) return std::nullopt;
        return found->get<bool>();
      });
}

}  // namespace vendari::parts::text::strict_json
