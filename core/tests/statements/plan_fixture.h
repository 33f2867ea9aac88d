// Reading the plans of built statements on a migrated store: SQLite's
// EXPLAIN QUERY PLAN lines, and PostgreSQL's EXPLAIN lines either for a
// custom plan (planned with the statement's values) or for the generic plan
// that a prepared statement the connection keeps may switch to after a few
// runs.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "migrated_store.h"
#include "storage/sql/builder.h"

namespace tarvel::testing {

class PlanStoreTest : public MigratedStoreTest {
 protected:
  void run(const std::string& text) { conn().execute(sql::raw(text, {}, false)); }

  // "WITH RECURSIVE n(i) AS (...) " counting 1 to `count`, to fill tables by
  // INSERT ... SELECT in either dialect.
  static std::string numbers(int count) {
    return fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) ",
                       count);
  }

  // A one-byte payload literal.
  std::string blob() const { return pg() ? "'\\x00'::bytea" : "x'00'"; }

  std::vector<std::string> sqlite_plan(const sql::Statement& s) {
    struct Row {
      int64_t id = 0;
      int64_t parent = 0;
      int64_t unused = 0;
      std::string detail;
      static constexpr auto columns() {
        return std::tuple{&Row::id, &Row::parent, &Row::unused, &Row::detail};
      }
    };
    std::vector<std::string> lines;
    for (Row& r : conn().load<Row>(sql::Statement{"EXPLAIN QUERY PLAN " + s.text, s.binds, false})) {
      lines.push_back(std::move(r.detail));
    }
    return lines;
  }

  // A bind as a PostgreSQL literal, for the arguments of EXECUTE (which
  // cannot refer to the parameters of the statement that carries it).
  static std::string pg_literal(const sql::SqlValue& v) {
    auto quoted = [](const std::string& t) {
      std::string out = "'";
      for (char c : t) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    switch (v.type()) {
      case sql::SqlType::Text:
        return quoted(v.as_text());
      case sql::SqlType::Int32:
        return fmt::format("{}", v.as_int32());
      case sql::SqlType::Int64:
        return fmt::format("{}", v.as_int64());
      case sql::SqlType::Bool:
        return v.as_bool() ? "true" : "false";
      case sql::SqlType::TextArray: {
        std::vector<std::string> items;
        for (const std::string& t : v.as_text_array()) items.push_back(quoted(t));
        return fmt::format("ARRAY[{}]::text[]", fmt::join(items, ", "));
      }
      default:
        ADD_FAILURE() << "no literal for " << sql::sql_type_name(v.type());
        return "NULL";
    }
  }

  std::vector<std::string> pg_plan(const sql::Statement& s, bool generic) {
    if (!generic) return conn().load<std::string>(sql::Statement{"EXPLAIN " + s.text, s.binds, false});
    // A generic plan is what EXECUTE of a prepared statement runs under
    // plan_cache_mode = force_generic_plan. PREPARE goes through the simple
    // protocol: its placeholders are not parameters of the text carrying it.
    std::string types;
    std::string args;
    for (size_t i = 0; i < s.binds.size(); ++i) {
      types += fmt::format("{}{}", i ? ", " : "", sql::sql_type_name(s.binds[i].type()));
      args += fmt::format("{}{}", i ? ", " : "", pg_literal(s.binds[i]));
    }
    conn().run_control(fmt::format("PREPARE tarvel_plan_check ({}) AS {}", types, s.text));
    run("SET plan_cache_mode = force_generic_plan");
    std::vector<std::string> lines = conn().load<std::string>(
        sql::raw(fmt::format("EXPLAIN EXECUTE tarvel_plan_check ({})", args), {}, false));
    run("RESET plan_cache_mode");
    run("DEALLOCATE tarvel_plan_check");
    return lines;
  }
};

}  // namespace tarvel::testing
