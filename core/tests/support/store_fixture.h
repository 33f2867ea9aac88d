// One suite, every store: a test parameterised by StoreKind runs against a
// migrated SQLite file in a temporary folder, a schema of its own on the
// PostgreSQL test server (dropped afterwards), or a key prefix of its own on
// the Redis test server (database 0; every key under the prefix deleted
// afterwards), so tests may run in parallel. Opening runs the migrations
// (on Redis: the contract-floor check), exactly as a queue does.
//
// A suite reaches the store through storage() (the storage_* operations)
// and arranges or reads what no operation does through probe(), whose
// methods mean the same on every store. Each suite names the kinds it runs
// on in its INSTANTIATE line: kStoreKinds for all three, kSqlStoreKinds
// for what only the SQL stores have (their rows, their transactions).
//
// A case that cannot be arranged on Redis (a fault the Redis store has no
// way to inject) begins with TARVEL_SKIP_ON_REDIS_UNTIL(reason).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_ops.h"
#include "storage/storage.h"
#include "support/redis_keys_snapshot.h"
#include "support/store_kind.h"
#include "support/store_probe.h"
#include "support/test_support.h"

namespace tarvel::testing {

// Drops a schema of the PostgreSQL test server with everything in it.
void drop_pg_schema(const std::string& url, const std::string& schema);

// Skips the case on Redis, naming what it waits for.
#define TARVEL_SKIP_ON_REDIS_UNTIL(reason)                                                              \
  do {                                                                                                  \
    if (this->kind() == ::tarvel::testing::StoreKind::Redis) GTEST_SKIP() << "waits on Redis for " << (reason); \
  } while (0)

// A pinned instant for suites that take locks: one day after the first
// call, in whole seconds, the same for the rest of the process. The Redis
// server drops a lock key at its expires_at by its own clock, so a lock
// taken at an instant already past would be gone at once.
inline int64_t lock_test_instant() {
  static const int64_t instant = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return (std::chrono::duration_cast<std::chrono::seconds>(now).count() + 86400) * 1000;
  }();
  return instant;
}

class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (kind() == StoreKind::Postgres) {
      TARVEL_REQUIRE_PG(url);
      pg_url_ = url;
      schema_ = unique_name("ops");
    } else if (kind() == StoreKind::Redis) {
      TARVEL_REQUIRE_REDIS(url);
      redis_url_ = url;
      redis_prefix_ = unique_name("tarvel_test") + ":";
    } else {
      dir_ = std::make_unique<TempDir>();
    }
    reopen_store();
  }

  void TearDown() override {
    close_store();
    try {
      if (!schema_.empty()) drop_pg_schema(pg_url_, schema_);
      if (!redis_prefix_.empty()) delete_redis_keys(RedisStore{redis_prefix_, parse_redis_url(redis_url_), {}});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "removing the store of the test: " << e.what();
    }
  }

  StoreKind kind() const { return GetParam(); }
  const Storage& storage() const { return *storage_; }
  const StoreProbe& probe() const { return *probe_; }

  // Another handle on the same store with connections of its own, as a
  // second process would open it (it migrates too).
  Storage open_again() const {
    if (kind() == StoreKind::Redis) {
      Storage storage = open_redis_storage({redis_url_, redis_prefix_});
      migrate_storage(storage);
      return storage;
    }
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

  // Every key of the test's store with its type and content (Redis only;
  // for failure messages: EXPECT_...() << redis_keys()).
  std::string redis_keys() const { return redis_snapshot_text(storage_->redis()); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string pg_url_;
  std::string schema_;
  std::string redis_url_;
  std::string redis_prefix_;
  std::optional<Storage> storage_;
  std::unique_ptr<StoreProbe> probe_;
};

}  // namespace tarvel::testing
