// UTF-8 sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i], or 0
// when none starts there: a continuation or C0/C1/F5..FF lead byte, a
// sequence cut short, an overlong form, a surrogate or a value beyond
// U+10FFFF. Stores the code point in *cp when cp is given and a sequence was
// found. Precondition: i < s.size().
size_t utf8_sequence(std::string_view s, size_t i, uint32_t* cp = nullptr);

// Whether all of `s` is well-formed UTF-8.
bool utf8_valid(std::string_view s);

// `s` made valid UTF-8: every byte that starts no well-formed sequence
// becomes one U+FFFD replacement character; valid text is returned as it is.
std::string utf8_replacing_invalid(std::string_view s);

}  // namespace tarvel
