#include "storage/sql/placeholders.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarvel::sql {

std::string rewrite_placeholders(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t next = 1;
  // "?" is ASCII and never a byte of a multi-byte UTF-8 character, so a
  // byte-wise walk copies those characters whole.
  for (const char c : text) {
    if (c == '?') {
      fmt::format_to(std::back_inserter(out), "${}", next++);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

size_t count_placeholders(std::string_view text) noexcept {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '?'));
}

}  // namespace tarvel::sql
