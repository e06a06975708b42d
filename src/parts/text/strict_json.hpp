#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

// Every JSON text that comes from outside the agent is read here. Besides syntax, the readers
// refuse values nested deeper than `kMaxDepth` (a deep value overflows the stack when it is
// copied, compared or written out), and their error texts give the kind of fault and its byte
// position only: the parser's own words quote the text it read, which may be a token or a
// password.
namespace vendari::parts::text::strict_json {

using json = nlohmann::json;

// Arrays and objects inside one another; a scalar or an empty top-level array is at depth 0,
// "[[]]" at 2.
inline constexpr std::size_t kMaxDepth = 64;

enum class ErrorKind {
  Syntax,            // not JSON
  NumberOutOfRange,  // a number no double holds
  TooDeep,           // nested deeper than `kMaxDepth`
  DuplicateKey,      // an object names a key twice
};

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  // "syntax error while parsing value - invalid literal at byte 12", "duplicate key \"a\"", ...
  std::string text;
};

// Parses one JSON text. Besides syntax errors, an object that names a key twice is an error:
// peers' records must not be read two ways.
tl::expected<json, std::string> parse(std::string_view text);

// For an envelope whose members are read by different readers: the top-level object's own keys
// must be unique (an error otherwise), while a member whose value names a key twice anywhere
// inside it is left out, so its reader finds nothing rather than one of two readings.
tl::expected<json, Error> parse_envelope(std::string_view text);

// The JSON type a field must have.
enum class FieldType { String, Boolean, Object, Array };

enum class FieldErrorKind {
  Missing,    // a required key is absent
  WrongType,  // the key is there with another type (null included)
};

// What is wrong with one field of a record and where, never its value. Each decoder words it
// its own way: by path ("registry.host") or by key alone ("host").
struct FieldError {
  FieldErrorKind kind = FieldErrorKind::Missing;
  std::string key;
  std::string path;  // the dotted path from the top record, ending with `key`
  FieldType expected = FieldType::String;

  friend bool operator==(const FieldError&, const FieldError&) = default;
};

template <typename T>
using Field = tl::expected<T, FieldError>;

// "missing field `host`", "field `programs` is not a list": the key alone, without its path.
std::string to_string(const FieldError& error);

// One JSON object being read strictly: a required key must be present with its own JSON type (no
// number stands for a string or boolean, null is not a string), an optional one may also be
// absent or null. Unknown keys are skipped. `value` must be an object, which the caller checks,
// as each caller words that fault its own way.
struct Record {
  const json& value;
  // The record's place in the document ("registry"), for errors; empty at the top.
  std::string path;

  // `key` in this record: "registry.host", or "host" at the top.
  std::string path_of(std::string_view key) const;

  Field<std::string> string(std::string_view key) const;
  Field<bool> boolean(std::string_view key) const;
  // An array, its elements unchecked.
  Field<const json*> array(std::string_view key) const;
  // A nested object, read with its path.
  Field<Record> record(std::string_view key) const;
  // Nothing when the key is absent or null.
  Field<std::optional<std::string>> optional_string(std::string_view key) const;
  Field<std::optional<bool>> optional_boolean(std::string_view key) const;
};

}  // namespace vendari::parts::text::strict_json
