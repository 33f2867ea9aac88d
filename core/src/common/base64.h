// Base64 in the two forms the system writes.
//
// - URL-safe alphabet (A-Z a-z 0-9 - _) without padding: lease tokens, where
//   a claim epoch's 8 big-endian bytes become 11 characters.
// - Standard alphabet (A-Z a-z 0-9 + /) with '=' padding: step results kept
//   inside Redis JSON documents (the bytes 'h' 'i' are "aGk=").
//
// Both are one codec parameterised by Base64Style. Decoding is strict and
// accepts exactly the texts the encoder of the same style produces: a
// character outside the alphabet (whitespace included), a length no encoding
// can have, padding that is missing, misplaced or present in the unpadded
// style, and leftover bits that are not zero all make it fail. Hence
// encode(decode(t)) == t whenever decode succeeds.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

struct Base64Style {
  bool url_safe;  // '-' and '_' in place of '+' and '/'
  bool padded;    // '=' fills the last group to four characters
};

inline constexpr Base64Style kBase64Url{true, false};
inline constexpr Base64Style kBase64Standard{false, true};

std::string base64_encode(std::span<const uint8_t> bytes, Base64Style style);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Style style);

inline std::string base64url_encode(std::span<const uint8_t> bytes) {
  return base64_encode(bytes, kBase64Url);
}
inline std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  return base64_decode(text, kBase64Url);
}

}  // namespace tarvel
