// Fixtures of the migration suites: a fresh SQLite file, a fresh PostgreSQL
// schema (dropped afterwards), either one by the store-kind parameter, and
// migrations made of given statements.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/migrations/core_migrations.h"
#include "storage/migrations/migration.h"
#include "storage/migrations/runner.h"
#include "storage/schema/ddl.h"
#include "storage/sql/pg_connection.h"
#include "storage/sql/sqlite_connection.h"
#include "support/store_kind.h"
#include "support/test_support.h"

namespace tarvel::testing {

// A migration whose statements are given, the same in both dialects.
class ListedMigration final : public Migration {
 public:
  ListedMigration(std::string name, std::vector<MigrationStatement> statements)
      : name_(std::move(name)), statements_(std::move(statements)) {}
  std::string_view name() const override { return name_; }
  std::vector<MigrationStatement> up(sql::Dialect) const override { return statements_; }

 private:
  std::string name_;
  std::vector<MigrationStatement> statements_;
};

inline void exec(sql::SqlConnection& conn, const std::string& text) {
  conn.execute(sql::Statement{text, {}, false});
}

inline int64_t count(sql::SqlConnection& conn, const std::string& text) {
  return conn.first<int64_t>(sql::Statement{text, {}, false}).value_or(-1);
}

inline std::vector<std::string> strings(sql::SqlConnection& conn, const std::string& text) {
  return conn.load<std::string>(sql::Statement{text, {}, false});
}

// The core list up to and including the migration numbered `last`.
inline std::vector<const Migration*> core_up_to(size_t last) {
  const auto all = core_migrations();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(last)};
}

inline std::vector<std::string> core_names() {
  std::vector<std::string> out;
  for (const Migration* m : core_migrations()) out.emplace_back(m->name());
  return out;
}

// Runs the runner of the connection's dialect.
inline std::vector<std::string> run(sql::SqlConnection& conn, std::span<const Migration* const> list,
                                    std::string_view table = "schema_migrations") {
  return conn.dialect() == sql::Dialect::Sqlite ? sqlite_run_migrations(conn, table, list)
                                                : pg_run_migrations(conn, table, list);
}

class SqliteDb {
 public:
  SqliteDb() : conn_(sql::SqliteConnection::open(dir_.file("store.db"))) {}
  sql::SqlConnection& conn() { return *conn_; }
  std::string path() const { return dir_.file("store.db"); }

 private:
  TempDir dir_;
  std::unique_ptr<sql::SqliteConnection> conn_;
};

// A schema of its own on the test server, the connection's search path set
// to it; dropped with everything in it at the end.
class PgSchema {
 public:
  explicit PgSchema(const std::string& url) : url_(url), name_(unique_name("mig")) {
    conn_ = sql::PgConnection::connect(url);
    conn_->run_control("CREATE SCHEMA \"" + name_ + "\"");
    conn_->run_control("SET search_path TO \"" + name_ + "\"");
  }
  ~PgSchema() {
    try {
      conn_ = sql::PgConnection::connect(url_);
      conn_->run_control("DROP SCHEMA IF EXISTS \"" + name_ + "\" CASCADE");
    } catch (...) {
    }
  }
  sql::SqlConnection& conn() { return *conn_; }
  const std::string& name() const { return name_; }

 private:
  std::string url_;
  std::string name_;
  std::unique_ptr<sql::PgConnection> conn_;
};

// A fresh, empty database of the parameter's kind: a SQLite file or a
// PostgreSQL schema, reached through one connection.
class MigrationDbTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres) {
      TARVEL_REQUIRE_PG(url);
      pg_.emplace(url);
    } else {
      sqlite_.emplace();
    }
  }

  bool pg() const { return GetParam() == StoreKind::Postgres; }
  sql::SqlConnection& conn() { return pg_ ? pg_->conn() : sqlite_->conn(); }
  // The schema's name (PostgreSQL only).
  const std::string& schema_name() const { return pg_->name(); }

 private:
  std::optional<SqliteDb> sqlite_;
  std::optional<PgSchema> pg_;
};

}  // namespace tarvel::testing
