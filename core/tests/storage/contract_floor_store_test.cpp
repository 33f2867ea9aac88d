// The contract floor read through each store's own settings: the
// dashboard_settings table on the SQL stores, the settings hash on Redis.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/error.h"
#include "storage/redis/settings.h"
#include "storage/storage.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

using testing::TempDir;

void put_sql_setting(const Storage& storage, const std::string& key, const std::string& value) {
  auto conn = storage.sql().checkout();
  const bool pg = storage.backend() == Backend::Postgres;
  conn->execute(sql::Statement{
      pg ? "INSERT INTO dashboard_settings (key, value, updated_at) VALUES ($1, $2, 0) "
           "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"
         : "INSERT OR REPLACE INTO dashboard_settings (key, value, updated_at) VALUES (?, ?, 0)",
      {sql::SqlValue::text(key), sql::SqlValue::text(value)},
      false});
}

// Stores each floor text and checks the verdict of check_storage_contract_floor.
void expect_floor_verdicts(const Storage& storage,
                           const std::function<void(const std::string&)>& store_floor) {
  EXPECT_NO_THROW(check_storage_contract_floor(storage));  // unset
  struct Case {
    std::string stored;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"2", ""},
      {" +1 ", ""},
      {"3",
       "storage requires contract 3, but this build speaks contract 2:          upgrade this "
       "process, or lower the floor from one that is already current"},
      {"two",
       "config error: contract:min_sdk holds \"two\", which is not a contract level;              "
       "set it to a whole number to repair the floor"},
  };
  for (const auto& c : cases) {
    store_floor(c.stored);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_storage_contract_floor(storage)) << c.stored;
      continue;
    }
    try {
      check_storage_contract_floor(storage);
      ADD_FAILURE() << "floor " << c.stored << " was accepted";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

TEST(StoreContractFloor, Sqlite) {
  TempDir dir;
  Storage storage = open_sqlite_storage({dir.file("floor.db"), 2, true});
  expect_floor_verdicts(storage, [&](const std::string& v) { put_sql_setting(storage, "contract:min_sdk", v); });
  // A store whose floor refuses this build is refused when it is opened again.
  put_sql_setting(storage, "contract:min_sdk", "3");
  EXPECT_THROW(open_sqlite_storage({dir.file("floor.db"), 2, true}), QueueError);
}

TEST(StoreContractFloor, Postgres) {
  TARVEL_REQUIRE_PG(url);
  const std::string schema = testing::unique_name("floor");
  Storage storage = open_pg_storage({url, schema, 2, true});
  expect_floor_verdicts(storage, [&](const std::string& v) { put_sql_setting(storage, "contract:min_sdk", v); });
  auto conn = storage.sql().checkout();
  conn->execute(sql::Statement{"DROP SCHEMA \"" + schema + "\" CASCADE", {}, false});
}

TEST(StoreContractFloor, Redis) {
  TARVEL_REQUIRE_REDIS(url);
  const std::string prefix = testing::unique_name("floor") + ":";
  Storage storage = open_redis_storage({url, prefix});
  expect_floor_verdicts(storage, [&](const std::string& v) {
    redis_set_setting(storage.redis(), "contract:min_sdk", v);
  });
  auto conn = open_redis_connection(storage.redis());
  conn.command({"DEL", storage.redis().keys().dashboard_settings()});
}

}  // namespace
}  // namespace tarvel
