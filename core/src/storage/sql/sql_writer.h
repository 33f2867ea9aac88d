// SqlWriter: the one text buffer every statement is written into.
//
// It appends SQL text, quoted identifiers, column references and placeholders
// for one dialect, and collects each bound value in the same call that writes
// its placeholder, so the k-th bind always belongs to the k-th placeholder.
//
//   identifier  PostgreSQL "name" / SQLite `name`; the quote character inside
//               the name is doubled, nothing else is escaped;
//   column      the quoted table, ".", the quoted column (no blanks);
//   placeholder PostgreSQL "$n" with n = number of binds so far + 1 (numbered
//               over the whole statement in writing order); SQLite "?".
//
// Values are never written into the text. A writer is used by one thread for
// one statement.
//
// A binds-only writer (SqlWriter::binds_only) collects the binds and writes
// no text: the form a statement whose text is already known (shape_memo.h)
// is rendered in, the binds in the same order as the full rendering's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/sql/column.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

class SqlWriter {
 public:
  explicit SqlWriter(Dialect dialect) : dialect_(dialect) {}
  static SqlWriter binds_only(Dialect dialect) {
    SqlWriter w(dialect);
    w.writes_text_ = false;
    return w;
  }

  Dialect dialect() const { return dialect_; }

  // Appends SQL text (keywords, operators, punctuation) unchanged.
  SqlWriter& sql(std::string_view text);
  // Appends a quoted identifier.
  SqlWriter& ident(std::string_view name);
  // Appends a table-qualified column reference.
  SqlWriter& column(const Column& column);
  // Appends a bare quoted column name (INSERT lists, SET and conflict targets).
  SqlWriter& bare(const Column& column);
  // Appends one placeholder and records its value.
  SqlWriter& bind(SqlValue value);

  // Marks the statement as one whose prepared form must not be kept.
  void mark_uncacheable() { cacheable_ = false; }

  const std::string& text() const { return text_; }
  size_t bind_count() const { return binds_.size(); }

  Statement finish() &&;
  // The statement with `text` for its text (a binds-only writer's end).
  Statement finish_with(std::string text) &&;

 private:
  Dialect dialect_;
  std::string text_;
  std::vector<SqlValue> binds_;
  bool cacheable_ = true;
  bool writes_text_ = true;
};

// Appends `name` quoted for `dialect` to `out`.
void quote_identifier(std::string& out, Dialect dialect, std::string_view name);

}  // namespace tarvel::sql
