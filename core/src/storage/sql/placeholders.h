// Numbering the placeholders of a finished statement text.
//
// Hand-written statement texts (those not made by the statement builder)
// are written once with "?" placeholders, the SQLite form. Before such a
// text goes to PostgreSQL its placeholders are numbered "$1", "$2", ... in
// order of appearance.
//
// The rewrite knows nothing of SQL quoting: a "?" inside a quoted literal,
// a quoted identifier or a comment is numbered too. Texts passed here keep
// "?" out of their literals and bind such values instead.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::sql {

// `text` with its n-th "?" replaced by "$n" (n from 1); every other byte,
// multi-byte UTF-8 characters included, copied unchanged. Cannot fail.
std::string rewrite_placeholders(std::string_view text);

// The number of "?" placeholders in `text`, as rewrite_placeholders counts
// them.
size_t count_placeholders(std::string_view text) noexcept;

}  // namespace tarvel::sql
