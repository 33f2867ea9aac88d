// The SQLite spelling of a PostgreSQL statement text, for the golden-text
// tests that write a text once for both dialects.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace tarvel::testing {

// Backticks for double quotes and "?" for every "$n": the only differences
// between the two dialects' texts of most statements. Golden texts hold no
// literal that contains either character.
inline std::string sqlite_spelling(std::string_view pg) {
  std::string out;
  for (size_t i = 0; i < pg.size(); ++i) {
    if (pg[i] == '"') {
      out += '`';
    } else if (pg[i] == '$' && i + 1 < pg.size() && std::isdigit(static_cast<unsigned char>(pg[i + 1]))) {
      out += '?';
      while (i + 1 < pg.size() && std::isdigit(static_cast<unsigned char>(pg[i + 1]))) ++i;
    } else {
      out += pg[i];
    }
  }
  return out;
}

}  // namespace tarvel::testing
