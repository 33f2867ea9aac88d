// A freshly migrated store per test, in either dialect: a SQLite file in a
// temporary folder, or a schema of its own on the PostgreSQL test server
// (dropped afterwards), each opened the way a queue opens it. `conn` is one
// pooled connection held for the whole test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "storage/sql/statement.h"
#include "storage/redis/store.h"
#include "storage/sql_common/sql_store.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "support/test_support.h"

namespace tarvel::testing {

inline std::string dialect_param_name(const ::testing::TestParamInfo<sql::Dialect>& info) {
  return info.param == sql::Dialect::Postgres ? "Postgres" : "Sqlite";
}

class MigratedStoreTest : public ::testing::TestWithParam<sql::Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == sql::Dialect::Postgres) {
      TARVEL_REQUIRE_PG(url);
      schema_ = unique_name("stmts");
      store_ = open_pg_storage({url, schema_, 2, true});
    } else {
      dir_ = std::make_unique<TempDir>();
      store_ = open_sqlite_storage({dir_->file("tarvel.db"), 2, true});
    }
    conn_.emplace(store_->sql().checkout());
  }

  void TearDown() override {
    if (!schema_.empty() && conn_) {
      try {
        (*conn_)->execute(sql::Statement{"DROP SCHEMA \"" + schema_ + "\" CASCADE", {}, false});
      } catch (const std::exception& e) {
        ADD_FAILURE() << "dropping schema " << schema_ << ": " << e.what();
      }
    }
    conn_.reset();
    store_.reset();
  }

  sql::Dialect d() const { return GetParam(); }
  bool pg() const { return GetParam() == sql::Dialect::Postgres; }
  sql::SqlConnection& conn() { return conn_->get(); }
  const Storage& storage() const { return *store_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string schema_;
  std::optional<Storage> store_;
  std::optional<PooledConnection> conn_;
};

}  // namespace tarvel::testing
