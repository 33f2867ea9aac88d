/*
 * Renders bytes as a double-quoted, escaped text by walking one UTF-8 sequence at a time through
 * utf8_sequence, escaping quotes, backslashes and controls, and writing U+FFFD for each byte that
 * starts no well-formed sequence.
 */
#include "common/quote.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "common/utf8.h"

namespace tarvel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(text, i, &cp);
    // Zero length means no valid sequence starts here; stepping one byte keeps one mark per bad
    // byte.
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      case 0:
        out.append("\\0");
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
        } else {
          // Copies the sequence's own bytes rather than re-encoding cp.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace tarvel
