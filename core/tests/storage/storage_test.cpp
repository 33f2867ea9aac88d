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

TEST(Storage, RedisRefusesDispatchUntilItHasIt) {
  TARVEL_REQUIRE_REDIS(url);
  const Storage store = open_redis_storage({url, "tarvel:"});
  refused("take_rate_limit_token", [&] { storage_take_rate_limit_token(store, "k", 1, 1, 0); });
  refused("count_running_by_task", [&] { storage_count_running_by_task(store, "t", std::nullopt); });
  refused("reschedule_job", [&] { storage_reschedule_job(store, "j", 0, std::nullopt); });
}

TEST(Storage, RedisRefusesOutcomesUntilItHasThem) {
  TARVEL_REQUIRE_REDIS(url);
  const Storage store = open_redis_storage({url, "tarvel:"});
  const AttemptClaim claim{"w", 0, 1};
  Job job;
  job.id = "j";
  refused("complete_jobs_batch", [&] { storage_complete_jobs_batch(store, {}, std::nullopt, 0); });
  refused("record_job_error", [&] { storage_record_job_error(store, "j", 0, "e", std::nullopt, 0); });
  refused("mark_job_cancelled", [&] { storage_mark_job_cancelled(store, "j", claim, std::nullopt, 0); });
  refused("move_to_dead_letter",
          [&] { storage_move_to_dead_letter(store, job, "e", std::nullopt, false, claim, 0); });
  refused("move_to_dead_letter", [&] { storage_shed_to_dead_letter(store, job, "e", "{}", claim, 0); });
  refused("record_task_metric",
          [&] { storage_record_task_metric(store, "t", "j", 1, 0, true, std::nullopt, 0); });
  refused("get_circuit_breaker", [&] { storage_get_circuit_breaker(store, "t"); });
  refused("list_circuit_breakers", [&] { storage_list_circuit_breakers(store); });
  refused("save_circuit_breaker", [&] { storage_save_circuit_breaker(store, CircuitBreakerState{}); });
}

TEST(Storage, RedisRefusesCoordinationAndObservabilityUntilItHasThem) {
  TARVEL_REQUIRE_REDIS(url);
  const Storage store = open_redis_storage({url, "tarvel:"});
  refused("set_setting_if", [&] { storage_set_setting_if(store, "k", std::nullopt, "v", 0); });
  refused("delete_setting", [&] { storage_delete_setting(store, "k"); });
  refused("list_settings", [&] { storage_list_settings(store); });
  refused("write_task_log",
          [&] { storage_write_task_log(store, "j", "t", "info", "m", std::nullopt, std::nullopt, 0); });
  refused("get_task_logs", [&] { storage_get_task_logs(store, "j", std::nullopt); });
  refused("query_task_logs",
          [&] { storage_query_task_logs(store, std::nullopt, std::nullopt, 0, 10, std::nullopt); });
  refused("get_metrics", [&] { storage_get_metrics(store, std::nullopt, 0, std::nullopt); });
}

// The routing alone, without a server: the store's handle is never used.
TEST(StorageRouting, RedisStoreRefusesTheseOperationsForNow) {
  const Storage redis = Storage::redis(RedisStore{"tarvel:", {}, {}});
  refused("enqueue_debounced",
          [&] { storage_enqueue_debounced(redis, EnqueueOptions{}, DebounceOptions{}, now_millis()); });
  refused("count_pending_by_queue", [&] { storage_count_pending_by_queue(redis, "q"); });
  refused("archive_old_jobs", [&] { storage_archive_old_jobs(redis, 0); });
}

TEST(JobControlRouting, RedisStoreRefusesJobControlForNow) {
  const Storage redis = Storage::redis(RedisStore{"tarvel:", {}, {}});
  refused("cancel_job", [&] { storage_cancel_job(redis, "x", std::nullopt, now_millis()); });
  refused("revoke_task", [&] { storage_revoke_task(redis, "t", now_millis()); });
  refused("get_replay_history", [&] { storage_get_replay_history(redis, "x"); });
}

}  // namespace
}  // namespace tarvel
