/*
 * Appends dialect-quoted identifiers, column references and numbered or positional placeholders to
 * one statement text, and collects the binds in the same order. A binds-only writer skips every
 * text append but still records each bind, so its bind list matches the full rendering's.
 */
#include "storage/sql/sql_writer.h"

#include <fmt/format.h>

namespace tarvel::sql {

void quote_identifier(std::string& out, Dialect dialect, std::string_view name) {
  const char q = dialect == Dialect::Postgres ? '"' : '`';
  out.reserve(out.size() + name.size() + 2);
  out += q;
  if (name.find(q) == std::string_view::npos) {
    out += name;  // the usual case: nothing to double
  } else {
    for (char c : name) {
      // For example, the name a"b becomes "a""b" for Postgres.
      if (c == q) out += q;
      out += c;
    }
  }
  out += q;
}

SqlWriter& SqlWriter::sql(std::string_view text) {
  if (writes_text_) text_ += text;
  return *this;
}

SqlWriter& SqlWriter::ident(std::string_view name) {
  if (writes_text_) quote_identifier(text_, dialect_, name);
  return *this;
}

SqlWriter& SqlWriter::column(const Column& column) {
  if (!writes_text_) return *this;
  quote_identifier(text_, dialect_, column.table);
  text_ += '.';
  quote_identifier(text_, dialect_, column.name);
  return *this;
}

SqlWriter& SqlWriter::bare(const Column& column) {
  if (writes_text_) quote_identifier(text_, dialect_, column.name);
  return *this;
}

SqlWriter& SqlWriter::bind(SqlValue value) {
  // The value is pushed before the text check so that binds-only writers still collect it.
  // PostgreSQL numbers each placeholder from the size after this push, so the first bind writes $1
  // and the third writes $3.
  binds_.push_back(std::move(value));
  if (!writes_text_) return *this;
  if (dialect_ == Dialect::Postgres) {
    fmt::format_to(std::back_inserter(text_), "${}", binds_.size());
  } else {
    text_ += '?';
  }
  return *this;
}

Statement SqlWriter::finish() && {
  return Statement{std::move(text_), std::move(binds_), cacheable_};
}

Statement SqlWriter::finish_with(std::string text) && {
  return Statement{std::move(text), std::move(binds_), cacheable_};
}

}  // namespace tarvel::sql
