/*
 * Converts between bytes and base64, and checks or repairs UTF-8. Decoding looks characters up in
 * a table built at compile time from the same alphabet the encoder indexes, so the two cannot
 * drift apart. The UTF-8 functions rest on one scanner that judges a single sequence: the length
 * query calls it once, while the error text and the lossy repair go through a search that steps
 * from sequence to sequence until it meets a fault.
 */
#include "parts/text/encoding.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace vendari::parts::text::encoding {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks the bytes outside the alphabet. "=" is one of them, so a pad in the wrong place fails
  // like any foreign character.
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

tl::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return tl::unexpected(fmt::format("invalid length {}: not a multiple of 4", text.size()));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t block = 0; block < text.size(); block += 4) {
    // "=" may only end the text, as "xx==" or "xxx=".
    std::size_t padding = 0;
    if (block + 4 == text.size() && text[block + 3] == '=')
      padding = text[block + 2] == '=' ? 2 : 1;
    std::array<std::uint32_t, 4> values{};
    // Pads are not looked up and leave zeros in `values`. "x===" counts as two pads, so its "=" at
    // offset 1 is looked up and refused.
    for (std::size_t i = 0; i < 4 - padding; ++i) {
      const auto c = static_cast<unsigned char>(text[block + i]);
      if (kDecode[c] < 0) {
        return tl::unexpected(
            fmt::format("invalid byte {}, offset {}", static_cast<int>(c), block + i));
      }
      values[i] = static_cast<std::uint32_t>(kDecode[c]);
    }
    // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5 and 46, hence the bytes 77, 97 and
    // 110 ("Man").
    const std::uint32_t bits = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    // Bits beyond the last whole byte must be zero, so that each text has one decoding.
    if ((padding == 1 && (values[2] & 0x3) != 0) || (padding == 2 && (values[1] & 0xf) != 0)) {
      // "TQ==" decodes to "M", but "TR==" ends here: R is 17, whose low four bits are not zero.
      // The offset names that last symbol, here 1.
      return tl::unexpected(fmt::format("invalid last symbol {}, offset {}",
                                        static_cast<int>(text[block + 3 - padding]),
                                        block + 3 - padding));
    }
    out.push_back(static_cast<char>(bits >> 16 & 0xff));
    if (padding < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Each group of three bytes, also a partial one, takes four characters: 4 bytes need (4 + 2) / 3
  // * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through unsigned char matter: a negative char would be sign-extended and set the
    // bits of its neighbours.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[bits >> shift & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One left-over byte fills two characters, two fill three. Missing bytes count as zero, which
    // yields the zero spare bits decode_base64 insists on.
    std::uint32_t bits = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2)
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[bits >> 18 & 0x3f]);
    out.push_back(kAlphabet[bits >> 12 & 0x3f]);
    out.push_back(rest == 2 ? kAlphabet[bits >> 6 & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  std::string out = encode_base64(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

namespace {

// The UTF-8 sequence that starts at `at` (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF). An ill-formed one counts the bytes that belong to it: its lead byte and the
// continuation bytes that follow it before the fault, or the lead byte alone when the whole
// sequence is there but encodes no scalar value.
struct Utf8Sequence {
  // At least 1 even for an ill-formed sequence, so a loop that steps by it always moves on.
  std::size_t length = 1;
  bool well_formed = true;
  bool incomplete = false;  // the text ends inside the sequence
};

// `at` must lie inside `bytes`, as the lead byte is read without a check. That byte fixes the
// expected length, the smallest code point allowed for it and the first payload bits.
Utf8Sequence scan_utf8_sequence(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(bytes[offset]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) {
    return {};
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80, code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800, code = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000, code = lead & 0x07u;
  } else {
    // Left here are stray continuation bytes, 0xc0 and 0xc1, which could only start overlong
    // forms, and 0xf5 upwards, which would exceed U+10FFFF.
    return {.well_formed = false};
  }
  std::size_t valid = 1;
  for (; valid < length && at + valid < bytes.size(); ++valid) {
    const unsigned char next = byte(at + valid);
    if ((next & 0xc0) != 0x80) break;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    code = code << 6 | (next & 0x3fu);
  }
  if (valid < length) {
    // E2 82 at the end of the text is incomplete with length 2; followed by "A" it has the same
    // length but is plainly invalid.
    return {.length = valid, .well_formed = false, .incomplete = at + valid >= bytes.size()};
  }
  // E0 80 80 yields 0, below the minimum 0x800, and ED A0 80 yields the surrogate U+D800. Both
  // report length 1, so their other two bytes are then scanned as faults of their own.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    return {.well_formed = false};
  }
  return {.length = length};
}

// The first ill-formed sequence at or after `from`: where it starts and what the scan found.
struct Utf8Fault {
  std::size_t at = 0;
  Utf8Sequence sequence;
};

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size();) {
    const auto sequence = scan_utf8_sequence(bytes, i);
    if (!sequence.well_formed) return Utf8Fault{.at = i, .sequence = sequence};
    i += sequence.length;
  }
  return std::nullopt;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto sequence = scan_utf8_sequence(bytes, 0);
  return sequence.well_formed ? sequence.length : 0;
}

std::string utf8_error(std::string_view bytes) {
  const auto fault = first_utf8_fault(bytes, 0);
  if (!fault) return {};
  if (fault->sequence.incomplete) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->at);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->sequence.length,
                     fault->at);
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t from = 0;
  // One fault gives one replacement, whatever its length: "a", E2, 82, "b" becomes "a", U+FFFD,
  // "b".
  while (const auto fault = first_utf8_fault(bytes, from)) {
    text.append(bytes.substr(from, fault->at - from));
    text.append("\xEF\xBF\xBD");  // U+FFFD REPLACEMENT CHARACTER
    from = fault->at + fault->sequence.length;
  }
  text.append(bytes.substr(from));
  return text;
}

}  // namespace vendari::parts::text::encoding
