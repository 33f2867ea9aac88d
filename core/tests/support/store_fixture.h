// One suite, every store: a test parameterised by StoreKind runs against a
// migrated SQLite file in a temporary folder, or against a schema of its own
// on the PostgreSQL test server (dropped afterwards, so tests may run in
// parallel). Opening runs the migrations, exactly as a queue does.
//
// A suite reaches the store through storage() (the storage_* operations)
// and arranges or reads what no operation does through probe(), whose
// methods mean the same on every store. Each suite names the kinds it runs
// on in its INSTANTIATE line; kSqlStoreKinds lists the stores with SQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "storage/storage_ops.h"
#include "storage/storage.h"
#include "support/store_kind.h"
#include "support/store_probe.h"
#include "support/test_support.h"

namespace tarvel::testing {

// Drops a schema of the PostgreSQL test server with everything in it.
void drop_pg_schema(const std::string& url, const std::string& schema);

class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (kind() == StoreKind::Postgres) {
      TARVEL_REQUIRE_PG(url);
      pg_url_ = url;
      schema_ = unique_name("ops");
    } else {
      dir_ = std::make_unique<TempDir>();
    }
    reopen_store();
  }

  void TearDown() override {
    close_store();
    if (schema_.empty()) return;
    try {
      drop_pg_schema(pg_url_, schema_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping schema " << schema_ << ": " << e.what();
    }
  }

  StoreKind kind() const { return GetParam(); }
  const Storage& storage() const { return *storage_; }
  const StoreProbe& probe() const { return *probe_; }

  // Another handle on the same store with connections of its own, as a
  // second process would open it (it migrates too).
  Storage open_again() const {
    if (kind() == StoreKind::Postgres) {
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

  // Lets go of the test's handle and probe, and with them of every pool
  // thread this process runs for the store: nothing may live across a fork.
  void close_store() {
    probe_.reset();
    storage_.reset();
  }

  // Opens the test's handle (again) and its probe.
  void reopen_store() {
    storage_ = open_again();
    probe_ = make_store_probe(*storage_);
  }

  // The SQLite file (SQLite only).
  std::string db_path() const { return dir_->file("store.db"); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string pg_url_;
  std::string schema_;
  std::optional<Storage> storage_;
  std::unique_ptr<StoreProbe> probe_;
};

}  // namespace tarvel::testing
