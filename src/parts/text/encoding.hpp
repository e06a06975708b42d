#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace vendari::parts::text::encoding {

// Standard base64 (RFC 4648: "+" and "/", "=" padding required). Anything else (a missing pad,
// line breaks, white space, the URL-safe alphabet, bits left over in the last character) is an
// error with a description of where it went wrong.
tl::expected<std::string, std::string> decode_base64(std::string_view text);

std::string encode_base64(std::string_view bytes);
// The URL- and file-safe alphabet ("-" and "_"), padded like the standard one.
std::string encode_base64url(std::string_view bytes);

// Empty when `bytes` is well-formed UTF-8; otherwise what is wrong and where.
std::string utf8_error(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at the start of `bytes` (1 for ASCII), or 0 when
// `bytes` is empty or does not start with one. Well-formed as RFC 3629 says: no overlong forms,
// no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view bytes);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace vendari::parts::text::encoding
