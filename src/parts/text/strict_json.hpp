#pragma once
#include <cstddef>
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

}  // namespace vendari::parts::text::strict_json
