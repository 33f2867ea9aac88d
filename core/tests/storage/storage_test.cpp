/*
 * Tests opening each storage backend through its own open function: SQLite at a path whose folders
 * do not exist yet, Postgres under a schema of its own, and Redis under a key prefix. Each test
 * checks the backend tag, whether the store counts as SQL, and what a connection or the prefix
 * answers. The Postgres and Redis tests get their server URL through the TARVEL_REQUIRE_PG and
 * TARVEL_REQUIRE_REDIS macros. A last test routes a topic-message purge to a Redis store.
 */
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

TEST(Storage, SqliteOpensInAFreshFolderAndCopiesSharePool) {
  TempDir dir;
  // Neither nested folder exists under the temp dir, so opening must create the parent folders
  // before the database file.
  Storage store = open_sqlite_storage({dir.file("nested/deeper/tarvel.db"), 8, true});
  EXPECT_EQ(store.backend(), Backend::Sqlite);
  EXPECT_TRUE(store.is_sql());
  // A copy of a Storage shares the first one's SQLite pool rather than opening a second pool, so
  // both return the same pool object.
  Storage copy = store;
  EXPECT_EQ(&copy.sqlite_pool(), &store.sqlite_pool());
  SqlStore view = copy.sql();
  EXPECT_EQ(view.dialect, sql::Dialect::Sqlite);
  auto conn = view.checkout();
  // Opening a fresh database applies the migrations: schema_migrations then holds 18 rows.
  EXPECT_EQ(conn->first<int64_t>(sql::Statement{"SELECT COUNT(*) FROM schema_migrations", {}, true}), 18);
}

TEST(Storage, PostgresCheckoutUsesTheSchema) {
  TARVEL_REQUIRE_PG(url);
  // A unique schema name keeps repeated or parallel runs from sharing tables.
  const std::string schema = testing::unique_name("storage");
  {
    Storage store = open_pg_storage({url, schema, 2, true});
    EXPECT_EQ(store.backend(), Backend::Postgres);
    auto conn = store.sql().checkout();
    EXPECT_EQ(conn->first<std::string>(sql::Statement{"SELECT current_schema()::text", {}, true}), schema);
    // Drops the schema inside the scope, while the store and connection still exist, so the run
    // leaves nothing on the server.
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

// The last operation the Redis store took on reaches its server: with no
// topic there, the purge removes nothing.
TEST(StorageRouting, RedisStoreServesTheTopicMessagePurge) {
  TARVEL_REQUIRE_REDIS(url);
  // A fresh unique prefix means no topic exists under it.
  const Storage redis = open_redis_storage({url, testing::unique_name("routing") + ":"});
  EXPECT_EQ(storage_purge_topic_messages(redis, 0, 1), 0u);
}

}  // namespace
}  // namespace tarvel
