// The statements over distributed_locks, rate_limits, queue_state,
// dashboard_settings and job_dependencies, pinned text for text with their
// binds and bind types in both dialects.
#include <gtest/gtest.h>

#include "statement_golden.h"
#include "storage/statements/dependency_statements.h"
#include "storage/statements/lock_statements.h"
#include "storage/statements/queue_state_statements.h"
#include "storage/statements/rate_limit_statements.h"
#include "storage/statements/setting_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlValue;
using testing::expect_both;
using testing::expect_statement;

// Both dialects share the same four binds; only the conflict handling differs. On PostgreSQL, ON
// CONFLICT DO NOTHING keeps an existing holder. On SQLite, REPLACE overwrites it, as the database
// test shows.
TEST(LockText, NewLeaseIsInsertIfAbsentOnPostgresAndReplaceOnSqlite) {
  const std::vector<SqlValue> binds{SqlValue::text("tarvel:retention"), SqlValue::text("w1"),
                                    SqlValue::int64(1000), SqlValue::int64(301000)};
  expect_statement(insert_distributed_locks(Dialect::Postgres, "tarvel:retention", "w1", 1000, 301000),
                   "INSERT INTO \"distributed_locks\" (\"lock_name\", \"owner_id\", "
                   "\"acquired_at\", \"expires_at\") VALUES ($1, $2, $3, $4) ON CONFLICT "
                   "(\"lock_name\") DO NOTHING",
                   binds);
  expect_statement(insert_distributed_locks(Dialect::Sqlite, "tarvel:retention", "w1", 1000, 301000),
                   "REPLACE INTO `distributed_locks` (`lock_name`, `owner_id`, `acquired_at`, "
                   "`expires_at`) VALUES (?, ?, ?, ?)",
                   binds);
}

// This statement takes no dialect and is built for PostgreSQL only. Its eight binds are the VALUES
// row ($1–$4), the three SET values repeated ($5–$7), and the lapse cutoff $8, bound from the same
// 1000 as acquired_at. It is expected to be marked not cacheable.
TEST(LockText, AcquisitionIsOneUpsertOnPostgres) {
  // The take-over applies only to a lapsed lease; a row comes back exactly
  // when the caller holds the lock.
  expect_statement(
      upsert_distributed_locks_if_lapsed("tarvel:reaper", "w2", 1000, 16000),
      "INSERT INTO \"distributed_locks\" (\"lock_name\", \"owner_id\", \"acquired_at\", "
      "\"expires_at\") VALUES ($1, $2, $3, $4) ON CONFLICT (\"lock_name\") DO UPDATE SET "
      "\"owner_id\" = $5, \"acquired_at\" = $6, \"expires_at\" = $7 WHERE "
      "(\"distributed_locks\".\"expires_at\" <= $8) RETURNING \"distributed_locks\".\"owner_id\"",
      {SqlValue::text("tarvel:reaper"), SqlValue::text("w2"), SqlValue::int64(1000), SqlValue::int64(16000),
       SqlValue::text("w2"), SqlValue::int64(1000), SqlValue::int64(16000), SqlValue::int64(1000)},
      /*cacheable=*/false);
}

// expect_both checks PostgreSQL text against the string given and SQLite against its respelling,
// with identical binds. The single-row lookup binds its LIMIT as the int64 $2.
TEST(LockText, LookupTakeOverReleaseExtendAndSweep) {
  expect_both([](Dialect d) { return select_distributed_locks_by_name(d, "L"); },
              "SELECT \"distributed_locks\".\"lock_name\", \"distributed_locks\".\"owner_id\", "
              "\"distributed_locks\".\"acquired_at\", \"distributed_locks\".\"expires_at\" FROM "
              "\"distributed_locks\" WHERE (\"distributed_locks\".\"lock_name\" = $1) LIMIT $2",
              {SqlValue::text("L"), SqlValue::int64(1)});
  // Binds follow placeholder order: the three SET values first, then the name in WHERE. The WHERE
  // has no owner condition.
  expect_both([](Dialect d) { return update_distributed_locks_take_over(d, "L", "w2", 10, 20); },
              "UPDATE \"distributed_locks\" SET \"owner_id\" = $1, \"acquired_at\" = $2, "
              "\"expires_at\" = $3 WHERE (\"distributed_locks\".\"lock_name\" = $4)",
              {SqlValue::text("w2"), SqlValue::int64(10), SqlValue::int64(20), SqlValue::text("L")});
  // A release requires both name and owner to match.
  expect_both([](Dialect d) { return delete_distributed_locks_by_name_owner(d, "L", "w1"); },
              "DELETE FROM \"distributed_locks\" WHERE ((\"distributed_locks\".\"lock_name\" = $1) "
              "AND (\"distributed_locks\".\"owner_id\" = $2))",
              {SqlValue::text("L"), SqlValue::text("w1")});
  // $1 is the new expiry, and name and owner follow in WHERE order.
  expect_both([](Dialect d) { return update_distributed_locks_extend(d, "L", "w1", 99); },
              "UPDATE \"distributed_locks\" SET \"expires_at\" = $1 WHERE "
              "((\"distributed_locks\".\"lock_name\" = $2) AND "
              "(\"distributed_locks\".\"owner_id\" = $3))",
              {SqlValue::int64(99), SqlValue::text("L"), SqlValue::text("w1")});
  // The comparison is <=, so a lease ending exactly at the given instant counts as expired. The
  // database test sweeps the row ending at 100 with now = 100.
  expect_both([](Dialect d) { return delete_distributed_locks_expired(d, 5); },
              "DELETE FROM \"distributed_locks\" WHERE (\"distributed_locks\".\"expires_at\" <= $1)",
              {SqlValue::int64(5)});
}

// Same shape as the other keyed lookups: one text key and an int64 LIMIT of 1.
TEST(RateLimitText, BucketReadAndWriteBack) {
  expect_both([](Dialect d) { return select_rate_limits_by_key(d, "task:send"); },
              "SELECT \"rate_limits\".\"key\", \"rate_limits\".\"tokens\", "
              "\"rate_limits\".\"max_tokens\", \"rate_limits\".\"refill_rate\", "
              "\"rate_limits\".\"last_refill\" FROM \"rate_limits\" WHERE "
              "(\"rate_limits\".\"key\" = $1) LIMIT $2",
              {SqlValue::text("task:send"), SqlValue::int64(1)});

  const RateLimitRow row{"task:send", 2.5, 10.0, 0.5, 1234};
  const std::vector<SqlValue> values{SqlValue::text("task:send"), SqlValue::float64(2.5),
                                     SqlValue::float64(10.0), SqlValue::float64(0.5), SqlValue::int64(1234)};
  // The PostgreSQL upsert binds the five values twice: $1–$5 for VALUES, then $6–$10 for the SET
  // list, which includes the key itself. That gives ten binds.
  std::vector<SqlValue> twice = values;
  twice.insert(twice.end(), values.begin(), values.end());
  expect_statement(upsert_rate_limits(Dialect::Postgres, row),
                   "INSERT INTO \"rate_limits\" (\"key\", \"tokens\", \"max_tokens\", "
                   "\"refill_rate\", \"last_refill\") VALUES ($1, $2, $3, $4, $5) ON CONFLICT "
                   "(\"key\") DO UPDATE SET \"key\" = $6, \"tokens\" = $7, \"max_tokens\" = $8, "
                   "\"refill_rate\" = $9, \"last_refill\" = $10",
                   twice, /*cacheable=*/false);
  // On SQLite, the upsert is a REPLACE with just the five VALUES binds. It is expected to be
  // cacheable, unlike the PostgreSQL form.
  expect_statement(upsert_rate_limits(Dialect::Sqlite, row),
                   "REPLACE INTO `rate_limits` (`key`, `tokens`, `max_tokens`, `refill_rate`, "
                   "`last_refill`) VALUES (?, ?, ?, ?, ?)",
                   values);
}

TEST(QueueStateText, PauseResumeAndPausedNames) {
  // On PostgreSQL, the paused flag and instant are bound twice (VALUES, then SET), making five
  // binds. SQLite's REPLACE needs three.
  expect_statement(upsert_queue_state_paused(Dialect::Postgres, "emails", 77),
                   "INSERT INTO \"queue_state\" (\"queue_name\", \"paused\", \"paused_at\") VALUES "
                   "($1, $2, $3) ON CONFLICT (\"queue_name\") DO UPDATE SET \"paused\" = $4, "
                   "\"paused_at\" = $5",
                   {SqlValue::text("emails"), SqlValue::boolean(true), SqlValue::int64(77),
                    SqlValue::boolean(true), SqlValue::int64(77)},
                   /*cacheable=*/false);
  expect_statement(upsert_queue_state_paused(Dialect::Sqlite, "emails", 77),
                   "REPLACE INTO `queue_state` (`queue_name`, `paused`, `paused_at`) VALUES (?, ?, "
                   "?)",
                   {SqlValue::text("emails"), SqlValue::boolean(true), SqlValue::int64(77)});
  expect_both([](Dialect d) { return delete_queue_state_by_queue_name(d, "emails"); },
              "DELETE FROM \"queue_state\" WHERE (\"queue_state\".\"queue_name\" = $1)",
              {SqlValue::text("emails")});
  // The true flag is a bound boolean rather than a literal. There is no ORDER BY, which is why the
  // database test sorts.
  expect_both([](Dialect d) { return select_queue_state_paused_names(d); },
              "SELECT \"queue_state\".\"queue_name\" FROM \"queue_state\" WHERE "
              "(\"queue_state\".\"paused\" = $1)",
              {SqlValue::boolean(true)});
}

TEST(SettingText, ReadWriteCompareAndDelete) {
  expect_both([](Dialect d) { return select_dashboard_settings_by_key(d, "contract:min_sdk"); },
              "SELECT \"dashboard_settings\".\"key\", \"dashboard_settings\".\"value\", "
              "\"dashboard_settings\".\"updated_at\" FROM \"dashboard_settings\" WHERE "
              "(\"dashboard_settings\".\"key\" = $1) LIMIT $2",
              {SqlValue::text("contract:min_sdk"), SqlValue::int64(1)});
  // Selecting every setting has no WHERE and therefore an empty bind list.
  expect_both([](Dialect d) { return select_dashboard_settings_all(d); },
              "SELECT \"dashboard_settings\".\"key\", \"dashboard_settings\".\"value\", "
              "\"dashboard_settings\".\"updated_at\" FROM \"dashboard_settings\"",
              {});
  // Five binds: the VALUES row, then the SET list numbered after it.
  expect_both(
      [](Dialect d) { return upsert_dashboard_settings(d, "k", "v", 9); },
      "INSERT INTO \"dashboard_settings\" (\"key\", \"value\", \"updated_at\") VALUES ($1, "
      "$2, $3) ON CONFLICT (\"key\") DO UPDATE SET \"value\" = $4, \"updated_at\" = $5",
      {SqlValue::text("k"), SqlValue::text("v"), SqlValue::int64(9), SqlValue::text("v"), SqlValue::int64(9)},
      /*cacheable=*/false);
  // Unlike the lock and rate-limit upserts, the settings upsert and this insert-if-absent use the
  // same ON CONFLICT form in both dialects. This one has no conflict target, and its three binds
  // are not repeated.
  expect_both([](Dialect d) { return insert_dashboard_settings_if_absent(d, "k", "v", 9); },
              "INSERT INTO \"dashboard_settings\" (\"key\", \"value\", \"updated_at\") VALUES ($1, "
              "$2, $3) ON CONFLICT DO NOTHING",
              {SqlValue::text("k"), SqlValue::text("v"), SqlValue::int64(9)});
  // The binds are the new value and time from SET, then key and expected old value from WHERE.
  expect_both([](Dialect d) { return update_dashboard_settings_if_value(d, "k", "old", "new", 9); },
              "UPDATE \"dashboard_settings\" SET \"value\" = $1, \"updated_at\" = $2 WHERE "
              "((\"dashboard_settings\".\"key\" = $3) AND (\"dashboard_settings\".\"value\" = $4))",
              {SqlValue::text("new"), SqlValue::int64(9), SqlValue::text("k"), SqlValue::text("old")});
  expect_both([](Dialect d) { return delete_dashboard_settings_by_key(d, "k"); },
              "DELETE FROM \"dashboard_settings\" WHERE (\"dashboard_settings\".\"key\" = $1)",
              {SqlValue::text("k")});
}

TEST(DependencyText, EdgeInsertAndLookups) {
  // The arguments go in (edge id, job, job it waits for) order, the same as the column list.
  expect_both([](Dialect d) { return insert_job_dependencies(d, "e1", "j2", "j1"); },
              "INSERT INTO \"job_dependencies\" (\"id\", \"job_id\", \"depends_on_job_id\") VALUES "
              "($1, $2, $3)",
              {SqlValue::text("e1"), SqlValue::text("j2"), SqlValue::text("j1")});
  // The lookups select one column each, in opposite directions: what j2 waits for, and what waits
  // for j1.
  expect_both([](Dialect d) { return select_job_dependencies_of_job(d, "j2"); },
              "SELECT \"job_dependencies\".\"depends_on_job_id\" FROM \"job_dependencies\" WHERE "
              "(\"job_dependencies\".\"job_id\" = $1)",
              {SqlValue::text("j2")});
  expect_both([](Dialect d) { return select_job_dependencies_dependents(d, "j1"); },
              "SELECT \"job_dependencies\".\"job_id\" FROM \"job_dependencies\" WHERE "
              "(\"job_dependencies\".\"depends_on_job_id\" = $1)",
              {SqlValue::text("j1")});
}

// PostgreSQL binds the whole list as one text array per ANY, so the same array appears twice.
// SQLite expands each list into one ? per id, giving four text binds, and that form is expected
// not to be cacheable.
TEST(DependencyText, EdgePurgeBindsTheIdsToBothLists) {
  expect_statement(delete_job_dependencies_by_job_ids(Dialect::Postgres, {"a", "b"}),
                   "DELETE FROM \"job_dependencies\" WHERE ((\"job_dependencies\".\"job_id\" = "
                   "ANY($1)) OR (\"job_dependencies\".\"depends_on_job_id\" = ANY($2)))",
                   {SqlValue::text_array({"a", "b"}), SqlValue::text_array({"a", "b"})});
  expect_statement(delete_job_dependencies_by_job_ids(Dialect::Sqlite, {"a", "b"}),
                   "DELETE FROM `job_dependencies` WHERE ((`job_dependencies`.`job_id` IN (?, ?)) "
                   "OR (`job_dependencies`.`depends_on_job_id` IN (?, ?)))",
                   {SqlValue::text("a"), SqlValue::text("b"), SqlValue::text("a"), SqlValue::text("b")},
                   /*cacheable=*/false);
  // An empty list on SQLite turns each IN into the always-false 1=0, with no binds, and keeps the
  // default cacheable flag.
  expect_statement(delete_job_dependencies_by_job_ids(Dialect::Sqlite, {}),
                   "DELETE FROM `job_dependencies` WHERE ((1=0) OR (1=0))", {});
  // PostgreSQL keeps the same text for an empty list and binds two empty arrays, which match no
  // row.
  expect_statement(delete_job_dependencies_by_job_ids(Dialect::Postgres, {}),
                   "DELETE FROM \"job_dependencies\" WHERE ((\"job_dependencies\".\"job_id\" = "
                   "ANY($1)) OR (\"job_dependencies\".\"depends_on_job_id\" = ANY($2)))",
                   {SqlValue::text_array({}), SqlValue::text_array({})});
}

}  // namespace
}  // namespace tarvel::statements
