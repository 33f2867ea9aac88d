#include "storage/redis/store.h"
#include "storage/sql_common/sql_store.h"
#include "storage/storage.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/time.h"
#include "storage/storage_ops.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

using testing::TempDir;

// The call must be refused as the Redis store refuses an operation it does
// not have yet.
template <class Call>
void refused(const char* operation, const Call& call) {
  SCOPED_TRACE(operation);
  try {
    call();
    ADD_FAILURE() << "not refused";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Config);
    EXPECT_EQ(e.message(),
              std::string("config error: ") + operation + " is not available on the Redis store yet");
  }
}

TEST(Storage, SqliteOpensInAFreshFolderAndCopiesSharePool) {
  TempDir dir;
  Storage store = open_sqlite_storage({dir.file("nested/deeper/tarvel.db"), 8, true});
  EXPECT_EQ(store.backend(), Backend::Sqlite);
  EXPECT_TRUE(store.is_sql());
  Storage copy = store;
  EXPECT_EQ(&copy.sqlite_pool(), &store.sqlite_pool());
  SqlStore view = copy.sql();
  EXPECT_EQ(view.dialect, sql::Dialect::Sqlite);
  auto conn = view.checkout();
  EXPECT_EQ(conn->first<int64_t>(sql::Statement{"SELECT COUNT(*) FROM schema_migrations", {}, true}), 18);
}

TEST(Storage, PostgresCheckoutUsesTheSchema) {
  TARVEL_REQUIRE_PG(url);
  const std::string schema = testing::unique_name("storage");
  {
    Storage store = open_pg_storage({url, schema, 2, true});
    EXPECT_EQ(store.backend(), Backend::Postgres);
    auto conn = store.sql().checkout();
    EXPECT_EQ(conn->first<std::string>(sql::Statement{"SELECT current_schema()::text", {}, true}), schema);
    conn->execute(sql::Statement{"DROP SCHEMA \"" + schema + "\" CASCADE", {}, false});
  }
}

TEST(Storage, RedisOpensAndPings) {
  TARVEL_REQUIRE_REDIS(url);
  Storage store = open_redis_storage({url, "tarvel:"});
  EXPECT_EQ(store.backend(), Backend::Redis);
  EXPECT_FALSE(store.is_sql());
  EXPECT_EQ(store.redis().key_prefix, "tarvel:");
  EXPECT_EQ(backend_name(store.backend()), "redis");
}

// The routing alone, without a server: the store's handle is never used.
TEST(StorageRouting, RedisStoreRefusesTheseOperationsForNow) {
  const Storage redis = Storage::redis(RedisStore{"tarvel:", {}, {}});
  refused("purge_topic_messages", [&] { storage_purge_topic_messages(redis, 0, 1); });
}

}  // namespace
}  // namespace tarvel
