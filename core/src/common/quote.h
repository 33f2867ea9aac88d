// The double-quoted, escaped rendering of a text inside messages, so that a
// stored or user-given value shows exactly, whitespace and controls included:
//
//   "invalid rate_limit \"10/x\" for task t: ..."   <- debug_quote("10/x")
//
// Rules, applied per character:
// - '"' and '\' get a backslash in front;
// - tab, carriage return, line feed and NUL become \t, \r, \n and \0;
// - every other control character (U+0001..U+001F, DEL U+007F and the C1
//   controls U+0080..U+009F) becomes \u{XX}: lower-case hex, no leading
//   zeros, e.g. \u{1b}, \u{7f}, \u{85};
// - printable ASCII (the single quote included) and every other well-formed
//   UTF-8 character are kept as they are.
// The input is bytes, not guaranteed UTF-8. A byte that does not start a
// well-formed sequence (stray continuation, truncated or overlong sequence,
// surrogate, beyond U+10FFFF) is written as one U+FFFD replacement character
// each, and reading resumes at the next byte; so the result is always valid
// UTF-8 and every invalid byte stays visible as one mark.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarvel {

std::string debug_quote(std::string_view text);

}  // namespace tarvel
