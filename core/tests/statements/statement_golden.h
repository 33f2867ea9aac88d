// Golden-text checks of built statements: the exact text, the binds with
// their SQL types in placeholder order, and whether the prepared form may be
// kept.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql/builder.h"
#include "storage/sql/statement.h"
#include "support/sql_spelling.h"

namespace tarvel::testing {

// `"table"."a", "table"."b", ...` for the named columns.
inline std::string qualified_list(std::string_view table, std::initializer_list<const char*> names) {
  std::string out;
  for (const char* name : names) {
    if (!out.empty()) out += ", ";
    out += "\"" + std::string(table) + "\".\"" + name + "\"";
  }
  return out;
}

inline void expect_statement(const sql::Statement& s, std::string_view text,
                             const std::vector<sql::SqlValue>& binds, bool cacheable = true) {
  EXPECT_EQ(s.text, text);
  EXPECT_EQ(s.binds, binds) << sql::debug_text(s);
  EXPECT_EQ(s.cacheable, cacheable) << s.text;
}

// The same statement in both dialects, with the same binds: `pg_text` as
// written, SQLite as sqlite_spelling(pg_text).
template <class Build>
void expect_both(Build build, std::string_view pg_text, const std::vector<sql::SqlValue>& binds,
                 bool cacheable = true) {
  {
    SCOPED_TRACE("postgres");
    expect_statement(build(sql::Dialect::Postgres), pg_text, binds, cacheable);
  }
  {
    SCOPED_TRACE("sqlite");
    expect_statement(build(sql::Dialect::Sqlite), sqlite_spelling(pg_text), binds, cacheable);
  }
}

}  // namespace tarvel::testing
