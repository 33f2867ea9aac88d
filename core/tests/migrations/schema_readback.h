// Reading a migrated schema back from the database itself (PRAGMA
// table_info on SQLite, information_schema on PostgreSQL) and comparing it
// with expected tables written as
//   "name type [NN] [=default] [PK|PKn], ..."
// Types: text, bytes, bytes1, int32, int64, double, bool. "=x" implies NOT
// NULL; PK (a one-column key) and PKn (part n of a composite key) imply it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "migration_fixtures.h"

namespace tarvel::testing {

using sql::Dialect;

inline std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + sep.size();
  }
}

// One expected column rendered as the database reports it:
// "name|type|NOT NULL or NULL|default|pk position".
inline std::string expected_line(const std::string& spec, Dialect d) {
  const auto parts = split(spec, " ");
  static const std::map<std::string, std::pair<const char*, const char*>> types = {
      {"text", {"text", "text"}},       {"bytes", {"bytea", "blob"}},
      {"bytes1", {"bytea", "blob(1)"}}, {"int32", {"integer", "integer"}},
      {"int64", {"bigint", "integer"}}, {"double", {"double precision", "double"}},
      {"bool", {"boolean", "boolean"}}};
  const auto& names = types.at(parts.at(1));
  std::string type = d == Dialect::Postgres ? names.first : names.second;
  bool not_null = false;
  std::string def;
  std::string pk = "0";
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p == "NN") {
      not_null = true;
    } else if (p[0] == '=') {
      not_null = true;
      def = p.substr(1);
      if (d == Dialect::Postgres) {
        if (def == "TRUE") def = "true";
        if (def == "FALSE") def = "false";
        if (def[0] == '\'') def += "::text";
      }
    } else if (p.rfind("PK", 0) == 0) {
      not_null = true;
      pk = p.size() == 2 ? "1" : p.substr(2);
    }
  }
  return parts[0] + "|" + type + "|" + (not_null ? "NOT NULL" : "NULL") + "|" + def + "|" + pk;
}

struct ColumnInfo {
  std::string name;
  std::string type;
  int64_t not_null = 0;
  std::optional<std::string> def;
  int64_t pk = 0;
  static constexpr auto columns() {
    return std::tuple{&ColumnInfo::name, &ColumnInfo::type, &ColumnInfo::not_null, &ColumnInfo::def,
                      &ColumnInfo::pk};
  }
};

inline std::vector<ColumnInfo> actual_columns(sql::SqlConnection& conn, const std::string& table) {
  if (conn.dialect() == Dialect::Sqlite) {
    return conn.load<ColumnInfo>(sql::Statement{
        // SQLite reports the standard type names in upper case.
        "SELECT name, lower(type), \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
        {sql::SqlValue::text(table)},
        false});
  }
  return conn.load<ColumnInfo>(sql::Statement{
      "SELECT c.column_name::text, c.data_type::text, CASE WHEN c.is_nullable = 'NO' THEN 1 ELSE 0 "
      "END::int8, c.column_default::text, "
      "COALESCE((SELECT k.ordinal_position FROM information_schema.table_constraints t JOIN "
      "information_schema.key_column_usage k ON k.constraint_name = t.constraint_name AND k.table_schema = "
      "t.table_schema AND k.table_name = t.table_name WHERE t.constraint_type = 'PRIMARY KEY' AND "
      "t.table_schema = "
      "c.table_schema AND t.table_name = c.table_name AND k.column_name = c.column_name), 0)::int8 "
      "FROM information_schema.columns c WHERE c.table_schema = current_schema() AND c.table_name = $1 "
      "ORDER BY c.ordinal_position",
      {sql::SqlValue::text(table)},
      false});
}

// Every table's columns, in physical order, as expected.
inline void expect_tables(sql::SqlConnection& conn,
                          std::span<const std::pair<const char*, const char*>> tables) {
  for (const auto& [table, spec] : tables) {
    SCOPED_TRACE(table);
    std::string expected;
    for (const std::string& column : split(spec, ", "))
      expected += expected_line(column, conn.dialect()) + "\n";
    std::string actual;
    for (const ColumnInfo& c : actual_columns(conn, table)) {
      actual += c.name + "|" + c.type + "|" + (c.not_null ? "NOT NULL" : "NULL") + "|" + c.def.value_or("") +
                "|" + std::to_string(c.pk) + "\n";
    }
    EXPECT_EQ(actual, expected);
  }
}

// The names of the indexes whose names begin "idx_".
inline std::set<std::string> index_names(sql::SqlConnection& conn) {
  const auto names = strings(
      conn,
      conn.dialect() == Dialect::Sqlite
          ? "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx\\_%' ESCAPE '\\'"
          : "SELECT indexname::text FROM pg_indexes WHERE schemaname = current_schema() AND indexname LIKE "
            "'idx\\_%'");
  return {names.begin(), names.end()};
}

}  // namespace tarvel::testing
