// One suite, two stores: a test parameterised by StoreKind runs against a
// migrated SQLite file in a temporary folder, or against a schema of its own
// on the PostgreSQL test server (dropped afterwards, so tests may run in
// parallel). Opening runs the migrations, exactly as a queue does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "storage/sql/pg_connection.h"
#include "storage/redis/store.h"
#include "storage/sql_common/sql_store.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "support/test_support.h"

namespace tarvel::testing {

enum class StoreKind { Sqlite, Postgres };

inline std::string store_kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Postgres ? "Postgres" : "Sqlite";
}

class SqlStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres) {
      TARVEL_REQUIRE_PG(url);
      pg_url_ = url;
      schema_ = unique_name("ops");
    } else {
      dir_ = std::make_unique<TempDir>();
    }
    storage_ = open_again();
  }

  void TearDown() override {
    storage_.reset();
    if (schema_.empty()) return;
    try {
      auto admin = sql::PgConnection::connect(pg_url_);
      admin->execute(sql::Statement{"DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE", {}, false});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping schema " << schema_ << ": " << e.what();
    }
  }

  bool pg() const { return GetParam() == StoreKind::Postgres; }
  sql::Dialect dialect() const { return pg() ? sql::Dialect::Postgres : sql::Dialect::Sqlite; }
  const Storage& storage() const { return *storage_; }
  SqlStore store() const { return storage_->sql(); }

  // Another handle on the same database with a pool of its own, as a
  // second process would open it (it migrates too).
  Storage open_again() const {
    if (pg()) {
      PgOpenOptions o;
      o.url = pg_url_;
      o.schema = schema_;
      o.pool_size = 4;
      return open_pg_storage(o);
    }
    SqliteOpenOptions o;
    o.db_path = db_path();
    return open_sqlite_storage(o);
  }

  std::string db_path() const { return dir_->file("store.db"); }

  std::optional<Storage> storage_;

 private:
  std::unique_ptr<TempDir> dir_;
  std::string pg_url_;
  std::string schema_;
};

}  // namespace tarvel::testing
