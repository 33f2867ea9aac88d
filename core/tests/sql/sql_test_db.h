// A scratch database per test, in either dialect: a SQLite file in a
// temporary folder, or a schema of its own on the PostgreSQL test server
// (dropped afterwards, so tests can run in parallel).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/sql/connection.h"
#include "storage/sql/pg_connection.h"
#include "storage/sql/sqlite_connection.h"
#include "support/test_support.h"

namespace tarvel::sql::testing {

using ::tarvel::testing::TempDir;
using ::tarvel::testing::unique_name;

inline std::string dialect_name(const ::testing::TestParamInfo<Dialect>& info) {
  return info.param == Dialect::Postgres ? "Postgres" : "Sqlite";
}

// Parameterised over the dialect; SetUp opens `conn` on a fresh database.
class DialectTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      TARVEL_REQUIRE_PG(url);
      pg_url_ = url;
      schema_ = unique_name("sqlx");
      conn = open_pg();
      conn->execute(Statement{"CREATE SCHEMA " + schema_, {}, false});
      conn->execute(Statement{"SET search_path TO " + schema_, {}, false});
    } else {
      dir_ = std::make_unique<TempDir>();
      conn = SqliteConnection::open(db_path());
    }
  }

  void TearDown() override {
    // Closing first ends any transaction the test left open, so the drop
    // below never waits for its locks.
    conn.reset();
    if (schema_.empty()) return;
    try {
      auto admin = open_pg();
      admin->execute(Statement{"DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", {}, false});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping schema " << schema_ << ": " << e.what();
    }
  }

  bool pg() const { return GetParam() == Dialect::Postgres; }

  // The i-th placeholder (from 1) in the dialect's form.
  std::string p(int i) const { return pg() ? "$" + std::to_string(i) : "?"; }

  // Picks the text of the current dialect.
  std::string sql(const std::string& postgres, const std::string& sqlite) const {
    return pg() ? postgres : sqlite;
  }

  std::string db_path() const { return dir_->file("test.db"); }

  // A further connection to the same database (same schema on PostgreSQL).
  std::unique_ptr<SqlConnection> open_another() {
    if (!pg()) return SqliteConnection::open(db_path());
    auto c = open_pg();
    c->execute(Statement{"SET search_path TO " + schema_, {}, false});
    return c;
  }

  std::unique_ptr<PgConnection> open_pg() { return PgConnection::connect(pg_url_); }

  std::unique_ptr<SqlConnection> conn;
  std::string schema_;

 private:
  std::string pg_url_;
  std::unique_ptr<TempDir> dir_;
};

inline Statement stmt(std::string text, std::vector<SqlValue> binds = {}, bool cacheable = true) {
  return Statement{std::move(text), std::move(binds), cacheable};
}

// The storage fault inside a QueueError thrown by `fn`; fails the test when
// nothing or something else is thrown.
template <class F>
StorageFault storage_fault_of(F&& fn) {
  try {
    fn();
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Storage) << e.what();
    if (const auto* f = std::get_if<StorageFault>(&e.payload())) return *f;
    ADD_FAILURE() << "not a storage fault: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error was thrown";
  return {};
}

}  // namespace tarvel::sql::testing
