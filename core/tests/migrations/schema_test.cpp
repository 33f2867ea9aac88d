// The schema a fresh database holds after the core list, read back from the
// database itself (PRAGMA table_info on SQLite, information_schema on
// PostgreSQL) and compared with the expected tables below.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "schema_readback.h"

namespace tarvel::testing {
namespace {

using sql::Dialect;

// Every table's columns in physical order: "name type [NN] [=default] [PKn]".
// Types: text, bytes, bytes1, int32, int64, double, bool. "=x" implies NOT
// NULL; PK (a one-column key) and PKn (part n of a composite key) imply it.
const std::pair<const char*, const char*> kExpectedTables[] = {
    {"jobs",
     "id text PK, queue text ='default', task_name text NN, payload bytes NN, status int32 =0, priority "
     "int32 =0, "
     "created_at int64 NN, scheduled_at int64 NN, started_at int64, completed_at int64, retry_count int32 "
     "=0, "
     "max_retries int32 =3, result bytes, error text, timeout_ms int64 =300000, unique_key text, progress "
     "int32, "
     "metadata text, notes text, cancel_requested int32 =0, expires_at int64, result_ttl_ms int64, "
     "has_deps bool =FALSE, namespace text, topic text, subscription_name text, debounce_key text"},
    {"archived_jobs",
     "id text PK, queue text ='default', task_name text NN, payload bytes NN, status int32 =0, priority "
     "int32 =0, "
     "created_at int64 NN, scheduled_at int64 NN, started_at int64, completed_at int64, retry_count int32 "
     "=0, "
     "max_retries int32 =3, result bytes, error text, timeout_ms int64 =300000, unique_key text, progress "
     "int32, "
     "metadata text, notes text, cancel_requested int32 =0, expires_at int64, result_ttl_ms int64, namespace "
     "text"},
    {"dead_letter",
     "id text PK, original_job_id text NN, queue text NN, task_name text NN, payload bytes NN, error text, "
     "retry_count int32 NN, failed_at int64 NN, metadata text, notes text, priority int32 =0, max_retries "
     "int32 =3, "
     "timeout_ms int64 =300000, result_ttl_ms int64, namespace text, dlq_retry_count int32 =0, topic text, "
     "subscription_name text, shed bool =FALSE, origin_job_id text, job_metadata text"},
    {"rate_limits",
     "key text PK, tokens double NN, max_tokens double NN, refill_rate double NN, last_refill int64 NN"},
    {"periodic_tasks",
     "name text PK, task_name text NN, cron_expr text NN, args bytes, kwargs bytes, queue text ='default', "
     "enabled bool =TRUE, last_run int64, next_run int64 NN, timezone text"},
    {"job_errors", "id text PK, job_id text NN, attempt int32 NN, error text NN, failed_at int64 NN"},
    {"job_dependencies", "id text PK, job_id text NN, depends_on_job_id text NN"},
    {"task_metrics",
     "id text PK, task_name text NN, job_id text NN, wall_time_ns int64 NN, memory_bytes int64 =0, "
     "succeeded bool =TRUE, recorded_at int64 NN, namespace text"},
    {"replay_history",
     "id text PK, original_job_id text NN, replay_job_id text NN, replayed_at int64 NN, original_result "
     "bytes, "
     "replay_result bytes, original_error text, replay_error text"},
    {"task_logs",
     "id text PK, job_id text NN, task_name text NN, level text ='info', message text NN, extra text, "
     "logged_at int64 NN, namespace text"},
    {"circuit_breakers",
     "task_name text PK, state int32 =0, failure_count int32 =0, last_failure_at int64, opened_at int64, "
     "half_open_at int64, threshold int32 =5, window_ms int64 =60000, cooldown_ms int64 =300000, "
     "half_open_max_probes int32 =5, half_open_success_rate double =0.8, half_open_probe_count int32 =0, "
     "half_open_success_count int32 =0, half_open_failure_count int32 =0"},
    {"workers",
     "worker_id text PK, last_heartbeat int64 NN, queues text ='default', status text ='active', tags text, "
     "resources text, resource_health text, threads int32 =0, started_at int64, hostname text, pid int32, "
     "pool_type text, sdk text, sdk_version text, registry_fingerprint text"},
    {"queue_state", "queue_name text PK, paused bool =FALSE, paused_at int64"},
    {"distributed_locks", "lock_name text PK, owner_id text NN, acquired_at int64 NN, expires_at int64 NN"},
    {"execution_claims", "job_id text PK, worker_id text NN, claimed_at int64 NN, epoch int64"},
    {"dashboard_settings", "key text PK, value text NN, updated_at int64 NN"},
    {"topic_subscriptions",
     "topic text PK1, subscription_name text PK2, task_name text NN, queue text ='default', active bool "
     "=TRUE, "
     "durable bool =TRUE, owner_worker_id text, created_at int64 NN, priority int32, max_retries int32, "
     "timeout_ms int64, mode text ='fanout', cursor text"},
    {"topic_messages",
     "id text PK, topic text NN, payload bytes NN, metadata text, notes text, created_at int64 NN, "
     "expires_at int64"},
    {"topics", "name text PK, mode text ='log', retention_ms int64, created_at int64 NN"},
    {"topic_deliveries",
     "topic text PK1, subscription_name text PK2, message_id text PK3, acked bool =FALSE, attempts int32 =0, "
     "lease_expires_at int64 =0, delivered_at int64 =0"},
    {"job_steps",
     "id text PK, job_id text NN, namespace text, step_key text NN, seq int32 NN, kind text ='run', "
     "result bytes1, result_len int32 =0, wake_at int64, created_at int64 NN"},
    {"schema_migrations", "version text PK, applied_at int64 NN"},
};

// Every index the list leaves behind.
const std::set<std::string> kExpectedIndexes = {"idx_jobs_dequeue_oldest_first",
                                                "idx_jobs_dequeue_newest_first",
                                                "idx_jobs_status",
                                                "idx_jobs_unique_key",
                                                "idx_job_errors_job_id",
                                                "idx_job_deps_job_id",
                                                "idx_job_deps_depends_on",
                                                "idx_task_metrics_task_name",
                                                "idx_task_metrics_recorded_at",
                                                "idx_replay_original",
                                                "idx_task_logs_job_id",
                                                "idx_task_logs_recorded",
                                                "idx_archived_jobs_completed",
                                                "idx_archived_jobs_status",
                                                "idx_archived_jobs_queue_status",
                                                "idx_distributed_locks_expires",
                                                "idx_execution_claims_claimed",
                                                "idx_dead_letter_failed_at",
                                                "idx_dead_letter_task",
                                                "idx_jobs_task_status",
                                                "idx_jobs_expires_at",
                                                "idx_jobs_namespace",
                                                "idx_archived_jobs_created_at",
                                                "idx_archived_jobs_namespace",
                                                "idx_topic_subs_owner",
                                                "idx_jobs_subscription_status",
                                                "idx_dead_letter_subscription",
                                                "idx_jobs_created_at",
                                                "idx_dead_letter_namespace",
                                                "idx_job_errors_failed_at",
                                                "idx_dead_letter_ttl",
                                                "idx_archived_jobs_ttl",
                                                "idx_workers_last_heartbeat",
                                                "idx_topic_messages_topic_id",
                                                "idx_topic_messages_expires_at",
                                                "idx_topic_deliveries_sub_lease",
                                                "idx_task_logs_namespace_logged_at",
                                                "idx_task_metrics_namespace_recorded_at",
                                                "idx_jobs_debounce_key",
                                                "idx_dead_letter_retry",
                                                "idx_job_steps_job_seq",
                                                "idx_job_steps_job_key",
                                                "idx_job_steps_job_id"};

// Each test gets a fresh, empty database of the parameter's kind from MigrationDbTest::SetUp.
class CoreSchemaDb : public MigrationDbTest {};

// Applies the whole core list to an empty store, then reads the result back from the database. A
// migration that adds, reorders or changes a column, a default or a key must update
// kExpectedTables, and one that adds or drops an idx_ index must update kExpectedIndexes.
TEST_P(CoreSchemaDb, FreshStore) {
  // Every core migration is reported applied, in list order, because the store starts with no
  // bookkeeping rows.
  EXPECT_EQ(run(conn(), core_migrations()), core_names());
  // Each spec is rendered the way the database reports it. For example, "queue text ='default'"
  // becomes "queue|text|NOT NULL|'default'|0" on SQLite and "queue|text|NOT
  // NULL|'default'::text|0" on PostgreSQL. "created_at int64 NN" becomes "created_at|integer|NOT
  // NULL||0" on SQLite and "created_at|bigint|NOT NULL||0" on PostgreSQL. Columns are compared as
  // one text per table, so order counts.
  expect_tables(conn(), kExpectedTables);
  // The comparison is set equality, so a missing idx_ index and an unexpected one both fail.
  // Indexes named without the idx_ prefix are not checked.
  EXPECT_EQ(index_names(conn()), kExpectedIndexes);
  // SQLite cannot be checked through index definition text, so its branch reads each index's key
  // columns instead. It then returns before the PostgreSQL-only checks.
  if (!pg()) {
    // The key columns of the dequeue indexes in order, with their direction.
    const auto key_of = [&](const std::string& index) {
      return strings(conn(),
                     "SELECT name || CASE WHEN \"desc\" = 1 THEN ' DESC' ELSE '' END FROM "
                     "pragma_index_xinfo('" +
                         index + "') WHERE key = 1 ORDER BY seqno");
    };
    // Both indexes begin with queue, status and priority DESC and end with namespace. Only the
    // direction of scheduled_at and id differs: ascending here, descending in newest_first.
    EXPECT_EQ(
        key_of("idx_jobs_dequeue_oldest_first"),
        (std::vector<std::string>{"queue", "status", "priority DESC", "scheduled_at", "id", "namespace"}));
    EXPECT_EQ(key_of("idx_jobs_dequeue_newest_first"),
              (std::vector<std::string>{"queue", "status", "priority DESC", "scheduled_at DESC", "id DESC",
                                        "namespace"}));
    // The legacy table job_payloads must not exist after the list; the upgrade test shows that an
    // existing one is dropped.
    EXPECT_EQ(count(conn(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'job_payloads'"), 0);
    return;
  }
  // pg_indexes gives each definition with the table qualified by its schema, hence the
  // schema_name() in the expected text. Backslash is PostgreSQL's default LIKE escape, so the
  // underscores match only themselves. ORDER BY indexname puts newest_first before oldest_first.
  EXPECT_EQ(
      strings(conn(),
              "SELECT indexdef::text FROM pg_indexes WHERE schemaname = current_schema() AND indexname LIKE "
              "'idx\\_jobs\\_dequeue%' ORDER BY indexname"),
      (std::vector<std::string>{
          "CREATE INDEX idx_jobs_dequeue_newest_first ON " + schema_name() +
              ".jobs USING btree (queue, status, priority DESC, scheduled_at DESC, id DESC, namespace)",
          "CREATE INDEX idx_jobs_dequeue_oldest_first ON " + schema_name() +
              ".jobs USING btree (queue, status, priority DESC, scheduled_at, id, namespace)"}));

  // Storage parameters of the tuning migration, table by table.
  const std::string autovacuum =
      "autovacuum_vacuum_scale_factor=0.02,autovacuum_vacuum_threshold=1000,autovacuum_analyze_scale_factor="
      "0.02";
  // Only these tables may have storage options, and the check runs both ways. jobs joins its
  // fillfactor with the three autovacuum settings, and the expected text must follow the option
  // order in which reloptions stores them, since that array is joined as it stands.
  const std::map<std::string, std::string> expected = {
      {"jobs", "fillfactor=85," + autovacuum},
      {"workers", "fillfactor=70"},
      {"archived_jobs", autovacuum},
      {"dead_letter", autovacuum},
      {"task_logs", autovacuum},
      {"task_metrics", autovacuum},
      {"job_errors", autovacuum},
  };
  // The row type of the query at 620. columns() maps table and options to the two selected columns
  // in that order.
  struct Options {
    std::string table;
    std::string options;
    static constexpr auto columns() { return std::tuple{&Options::table, &Options::options}; }
  };
  // Reads the ordinary tables (relkind 'r') of the test schema that have any storage options,
  // joining each table's option array with commas into one text comparable to the expected
  // strings.
  const auto rows = conn().load<Options>(sql::Statement{
      "SELECT c.relname::text, array_to_string(c.reloptions, ',') FROM pg_class c JOIN pg_namespace n ON "
      "n.oid = "
      "c.relnamespace WHERE n.nspname = current_schema() AND c.relkind = 'r' AND c.reloptions IS NOT NULL",
      {},
      false});
  // Keying by table name makes the comparison independent of the order in which pg_class returns
  // rows.
  std::map<std::string, std::string> actual;
  for (const Options& r : rows) actual[r.table] = r.options;
  // A table whose options differ, are missing or are not expected makes the maps unequal.
  EXPECT_EQ(actual, expected);
}

// One instantiation for each store kind in kSqlStoreKinds.
INSTANTIATE_TEST_SUITE_P(Stores, CoreSchemaDb, ::testing::ValuesIn(kSqlStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
