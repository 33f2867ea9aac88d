/*
 * Decodes and checks UTF-8 one sequence at a time: utf8_sequence validates a single sequence, and
 * both the validator and the repairer walk the string with it.
 */
#include "common/utf8.h"

#include <cstring>

namespace tarvel {
namespace {

bool is_continuation(uint8_t b) {
  // Continuation bytes have the form 10xxxxxx.
  return (b & 0xC0) == 0x80;
}

}  // namespace

size_t utf8_sequence(std::string_view s, size_t i, uint32_t* cp) {
  uint32_t ignored;
  if (cp == nullptr) cp = &ignored;
  const auto b0 = static_cast<uint8_t>(s[i]);
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // C0 and C1 are left out because they could only encode code points below U+0080, in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !is_continuation(at(1))) return 0;
    *cp = (uint32_t{b0} & 0x1F) << 6 | (at(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !is_continuation(at(1)) || !is_continuation(at(2))) return 0;
    if (b0 == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && at(1) > 0x9F) return 0;  // surrogate
    *cp = (uint32_t{b0} & 0x0F) << 12 | (uint32_t{at(1)} & 0x3F) << 6 | (at(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !is_continuation(at(1)) || !is_continuation(at(2)) || !is_continuation(at(3))) {
      return 0;
    }
    if (b0 == 0xF0 && at(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && at(1) > 0x8F) return 0;  // beyond U+10FFFF
    *cp = (uint32_t{b0} & 0x07) << 18 | (uint32_t{at(1)} & 0x3F) << 12 | (uint32_t{at(2)} & 0x3F) << 6 |
          (at(3) & 0x3F);
    return 4;
  }
  return 0;  // continuation byte, C0/C1 (overlong lead) or F5..FF
}

bool utf8_valid(std::string_view s) {
  // ASCII runs, the common case by far (ids, names, numbers), eight bytes
  // at a time; the first byte with its high bit set goes to the decoder.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  for (;;) {
    while (i + 8 <= s.size()) {
      uint64_t word;
      // memcpy reads the eight bytes without an unaligned or type-punned load.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & kHighBits) != 0) break;
      i += 8;
    }
    while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) ++i;
    if (i == s.size()) return true;
    const size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
}

std::string utf8_replacing_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advancing one byte means a cut-short sequence such as E2 82 yields two replacements, one
      // for each byte.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tarvel
