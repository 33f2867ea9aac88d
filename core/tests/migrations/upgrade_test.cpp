// Migrating databases that hold rows: older layouts, the data corrections,
// and what the unique-key indexes accept and refuse.
#include <gtest/gtest.h>

#include "common/error.h"
#include "migration_fixtures.h"
#include "storage/sql/connection.h"

namespace tarvel::testing {
namespace {

using sql::Dialect;

// Each parameterized test starts from a fresh, empty store and runs some prefix of the core list
// before writing rows.
class UpgradeDb : public MigrationDbTest {};

// SQLite only. The tables are built by hand, with no bookkeeping table, so the full run applies
// every core migration over them. The migrations must add the missing columns to existing tables,
// keep the existing rows, and cope with a column that is already present.
TEST(Upgrade, SqliteDatabaseOfAnOlderLayout) {
  SqliteDb db;
  auto& c = db.conn();
  // Tables as an earlier build made them: fewer columns, rows present, a
  // legacy table, and one column (task_logs.namespace) already added by a
  // partial earlier run.
  exec(
      c,
      "CREATE TABLE jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default', task_name "
      "text NOT "
      "NULL, payload blob NOT NULL, status integer NOT NULL DEFAULT 0, priority integer NOT NULL DEFAULT 0, "
      "created_at integer NOT NULL, scheduled_at integer NOT NULL, started_at integer, completed_at integer, "
      "retry_count integer NOT NULL DEFAULT 0, max_retries integer NOT NULL DEFAULT 3, result blob, error "
      "text, "
      "timeout_ms integer NOT NULL DEFAULT 300000, unique_key text, progress integer, metadata text)");
  // The job sets only the required columns. Every column added later must get a value for this
  // existing row: the checks at 712-715 expect cancel_requested 0, has_deps false, and expires_at
  // and namespace NULL.
  exec(c,
       "INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at) VALUES ('j1', 't', x'00', 1, 1)");
  exec(c,
       "CREATE TABLE dead_letter (id text NOT NULL PRIMARY KEY, original_job_id text NOT NULL, queue text "
       "NOT NULL, "
       "task_name text NOT NULL, payload blob NOT NULL, error text, retry_count integer NOT NULL, failed_at "
       "integer "
       "NOT NULL, metadata text)");
  // The error begins "codel:", so the run marks this entry as shed. The check at 717 then reads
  // "0,3,300000,0,1,null": the defaults 0, 3, 300000 and 0 for the added columns, shed 1, and
  // result_ttl_ms NULL shown as null.
  exec(c,
       "INSERT INTO dead_letter VALUES ('d1', 'j0', 'default', 't', x'00', 'codel: waited too long', 3, 5, "
       "NULL)");
  exec(c,
       "CREATE TABLE workers (worker_id text NOT NULL PRIMARY KEY, last_heartbeat integer NOT NULL, queues "
       "text NOT "
       "NULL DEFAULT 'default', status text NOT NULL DEFAULT 'active')");
  // The worker has none of the later columns; afterwards threads reads 0 and tags, pid and sdk
  // read NULL (723).
  exec(c, "INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w1', 7)");
  exec(c,
       "CREATE TABLE topic_subscriptions (topic text NOT NULL, subscription_name text NOT NULL, task_name "
       "text NOT "
       "NULL, queue text NOT NULL DEFAULT 'default', active boolean NOT NULL DEFAULT TRUE, durable boolean "
       "NOT NULL "
       "DEFAULT TRUE, owner_worker_id text, created_at integer NOT NULL, PRIMARY KEY (topic, "
       "subscription_name))");
  // After the run, this subscription's added mode column holds its default 'fanout' and cursor is
  // NULL (728).
  exec(c,
       "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', "
       "'x', 1)");
  // task_logs already has namespace here, yet the run must still succeed, and the index on that
  // column must exist afterwards (731).
  exec(c,
       "CREATE TABLE task_logs (id text NOT NULL PRIMARY KEY, job_id text NOT NULL, task_name text NOT NULL, "
       "level "
       "text NOT NULL DEFAULT 'info', message text NOT NULL, extra text, logged_at integer NOT NULL, "
       "namespace text)");
  // A legacy table that the list must drop (730).
  exec(c, "CREATE TABLE job_payloads (job_id text, payload blob)");

  EXPECT_EQ(run(c, core_migrations()), core_names());

  // The field defaults (-1 and true) differ from the expected values, so a field the query failed
  // to fill would fail its check.
  struct JobRow {
    int64_t cancel_requested = -1;
    std::optional<int64_t> expires_at;
    bool has_deps = true;
    std::optional<std::string> ns;
    static constexpr auto columns() {
      return std::tuple{&JobRow::cancel_requested, &JobRow::expires_at, &JobRow::has_deps, &JobRow::ns};
    }
  };
  const auto job = c.one<JobRow>(
      sql::Statement{"SELECT cancel_requested, expires_at, has_deps, namespace FROM jobs", {}, false});
  EXPECT_EQ(job.cancel_requested, 0);
  EXPECT_FALSE(job.expires_at);
  EXPECT_FALSE(job.has_deps);
  EXPECT_FALSE(job.ns);

  EXPECT_EQ(
      strings(
          c,
          "SELECT priority || ',' || max_retries || ',' || timeout_ms || ',' || dlq_retry_count || ',' || "
          "shed || ',' || coalesce(result_ttl_ms, 'null') FROM dead_letter"),
      std::vector<std::string>{"0,3,300000,0,1,null"});
  EXPECT_EQ(
      strings(c,
              "SELECT threads || ',' || coalesce(tags, 'null') || ',' || coalesce(pid, 'null') || ',' || "
              "coalesce(sdk, 'null') FROM workers"),
      std::vector<std::string>{"0,null,null,null"});
  EXPECT_EQ(strings(c, "SELECT mode || ',' || coalesce(cursor, 'null') FROM topic_subscriptions"),
            std::vector<std::string>{"fanout,null"});
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'job_payloads'"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_task_logs_namespace_logged_at'"),
            1);
}

// Rows named by id with the boolean column read as 0/1 text.
std::vector<std::string> flags(sql::SqlConnection& c, const std::string& table, const std::string& column) {
  // The column and table names are pasted into the SQL. CASE WHEN takes the column as a condition,
  // which works for a PostgreSQL boolean and for SQLite's 0/1 integers.
  return strings(
      c, "SELECT id || '=' || CASE WHEN " + column + " THEN 'T' ELSE 'F' END FROM " + table + " ORDER BY id");
}

// Rows are written in the layout of the first ten migrations; the later migrations and the data
// corrections then run over them.
TEST_P(UpgradeDb, CorrectsHasDepsAndMarksShedEntries) {
  sql::SqlConnection& c = conn();
  // Boolean literals differ by dialect: TRUE/FALSE on PostgreSQL and 1/0 on SQLite.
  const std::string t = c.dialect() == Dialect::Postgres ? "TRUE" : "1";
  const std::string f = c.dialect() == Dialect::Postgres ? "FALSE" : "0";
  run(c, core_up_to(10));
  const std::string job =
      "INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, status, has_deps) VALUES ";
  // Byte literals also differ: an escaped bytea text on PostgreSQL and a hex blob literal on
  // SQLite.
  const std::string bytes = c.dialect() == Dialect::Postgres ? "'\\x00'::bytea" : "x'00'";
  exec(c, job + "('A', 't', " + bytes + ", 1, 1, 0, " + f + ")");  // pending, has a row, flag wrong
  exec(c, job + "('B', 't', " + bytes + ", 1, 1, 0, " + t + ")");  // pending, no row, flag wrong
  exec(c, job + "('C', 't', " + bytes + ", 1, 1, 1, " + f + ")");  // running: left alone
  // A and C have dependency rows; B has none.
  exec(c,
       "INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('e1', 'A', 'X'), ('e2', 'C', "
       "'X')");

  const std::string dead =
      "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, "
      "retry_count, failed_at) VALUES ";
  // Traced at 770: "codel:" and "rate_limit:" mark an entry as shed only at the start of the error
  // (d1, d2, d6). An X in place of the underscore (d3) does not match, so the underscore is not a
  // wildcard. A prefix later in the text (d4) and "rate_limit" without its colon (d5) are not
  // marked.
  const std::pair<const char*, const char*> entries[] = {
      {"d1", "codel: waited 900 ms"}, {"d2", "rate_limit: queue q"}, {"d3", "rateXlimit: queue q"},
      {"d4", "retry: codel: inner"},  {"d5", "rate_limit"},          {"d6", "codel:"},
  };
  for (const auto& [id, error] : entries) {
    exec(c, dead + "('" + id + "', 'j', 'q', 't', " + bytes + ", '" + error + "', 0, 1)");
  }

  // Apply 0011 and the rest; then re-run 0001 over its own effect so that its
  // has_deps correction sees the wrong flags.
  run(c, core_migrations());
  EXPECT_EQ(flags(c, "dead_letter", "shed"),
            (std::vector<std::string>{"d1=T", "d2=T", "d3=F", "d4=F", "d5=F", "d6=T"}));
  // Deleting only 0001_initial's row makes the next run apply that one migration again, over the
  // existing schema and rows.
  exec(c, "DELETE FROM schema_migrations WHERE version = '0001_initial'");
  EXPECT_EQ(run(c, core_migrations()), std::vector<std::string>{"0001_initial"});
  // The correction sets has_deps from the dependency rows of pending jobs only. A (status 0, one
  // row) becomes true, B (status 0, no row) becomes false, and C (status 1) keeps false despite
  // its row.
  EXPECT_EQ(flags(c, "jobs", "has_deps"), (std::vector<std::string>{"A=T", "B=F", "C=F"}));
}

// Inserts a job with a unique key; returns whether the unique index let it in.
bool insert_keyed(sql::SqlConnection& c, const std::string& id, int status, const char* ns, const char* key) {
  // Returns false only on an insert error. Any error that is not a unique violation still returns
  // false but fails the check at 789.
  const std::string bytes = c.dialect() == Dialect::Postgres ? "'\\x00'::bytea" : "x'00'";
  // Quotes a value as an SQL text literal, or gives NULL for nullptr; the values passed are fixed
  // test strings.
  const auto text = [](const char* v) { return v ? "'" + std::string(v) + "'" : std::string("NULL"); };
  try {
    exec(c,
         "INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, status, namespace, unique_key) "
         "VALUES ('" +
             id + "', 't', " + bytes + ", 1, 1, " + std::to_string(status) + ", " + text(ns) + ", " +
             text(key) + ")");
    return true;
  } catch (const QueueError& e) {
    EXPECT_TRUE(sql::is_unique_violation(e)) << e.message();
    return false;
  }
}

// Checks which statuses and namespaces the unique-key index counts, first under the index of the
// first sixteen migrations and then under the full list.
TEST_P(UpgradeDb, UniqueKeys) {
  sql::SqlConnection& c = conn();
  // Under 0001's index a key is unique among live jobs across namespaces.
  run(c, core_up_to(16));
  EXPECT_TRUE(insert_keyed(c, "a1", 0, nullptr, "K"));
  // a2 is refused although it is in namespace A and a1 has none, so the earlier index ignores
  // namespace. Statuses 2 and 4 (800, 801) fall outside it, and NULL keys never conflict (802,
  // 803).
  EXPECT_FALSE(insert_keyed(c, "a2", 0, "A", "K"));
  EXPECT_TRUE(insert_keyed(c, "a3", 2, nullptr, "K"));  // completed
  EXPECT_TRUE(insert_keyed(c, "a4", 4, nullptr, "K"));  // dead
  EXPECT_TRUE(insert_keyed(c, "a5", 0, nullptr, nullptr));
  EXPECT_TRUE(insert_keyed(c, "a6", 0, nullptr, nullptr));
  // Deleting the rows keeps the old jobs out of the checks under the new index.
  exec(c, "DELETE FROM jobs");

  // From 0017 on, per namespace, with NULL and '' apart.
  run(c, core_migrations());
  struct Case {
    const char* id;
    int status;
    const char* ns;
    bool accepted;
  };
  // Traced in order: b1 (NULL namespace) goes in. b2 in A goes in, since A is apart from NULL. b3
  // in A is refused by b2, and so is b4, so status 1 counts. b5 with status 2 goes in. b6 with ''
  // goes in, so '' is apart from NULL. b7 is refused by b6 and b8 by b1. b9 with status 5 goes in,
  // so status 5 is not counted.
  const Case cases[] = {
      {"b1", 0, nullptr, true}, {"b2", 0, "A", true},      {"b3", 0, "A", false},
      {"b4", 1, "A", false},    {"b5", 2, "A", true},      {"b6", 0, "", true},
      {"b7", 1, "", false},     {"b8", 1, nullptr, false}, {"b9", 5, nullptr, true},
  };
  for (const Case& k : cases) EXPECT_EQ(insert_keyed(c, k.id, k.status, k.ns, "K"), k.accepted) << k.id;
}

// The first seventeen migrations leave a single idx_jobs_dequeue. Applying 0018 replaces it with
// the two ordered indexes and keeps the jobs. A run with only the first seventeen listed then
// finds nothing to apply and passes over the recorded 0018 row.
TEST_P(UpgradeDb, DequeueIndexesReplaceTheirPrefixUnderJobsAndOlderListsStillRun) {
  sql::SqlConnection& c = conn();
  run(c, core_up_to(17));
  // Three pending jobs with no key, so the unique index does not refuse them; their count is
  // checked again after the upgrade (837).
  for (const char* id : {"j1", "j2", "j3"}) EXPECT_TRUE(insert_keyed(c, id, 0, nullptr, nullptr));
  // The same LIKE pattern on both dialects, with the escape set explicitly on SQLite. ORDER BY 1
  // makes the two names comparable as a list.
  const auto dequeue_indexes = [&] {
    return strings(c, pg() ? "SELECT indexname::text FROM pg_indexes WHERE schemaname = current_schema() AND "
                             "indexname LIKE 'idx\\_jobs\\_dequeue%' ORDER BY 1"
                           : "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                             "'idx\\_jobs\\_dequeue%' ESCAPE '\\' ORDER BY 1");
  };
  EXPECT_EQ(dequeue_indexes(), std::vector<std::string>{"idx_jobs_dequeue"});

  EXPECT_EQ(run(c, core_migrations()), std::vector<std::string>{"0018_dequeue_order"});
  EXPECT_EQ(dequeue_indexes(),
            (std::vector<std::string>{"idx_jobs_dequeue_newest_first", "idx_jobs_dequeue_oldest_first"}));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM jobs WHERE status = 0"), 3);
  // A build that lists only the first seventeen finds nothing to do.
  EXPECT_TRUE(run(c, core_up_to(17)).empty());
}

// One instantiation for each store kind in kSqlStoreKinds, named by store_kind_name.
INSTANTIATE_TEST_SUITE_P(Stores, UpgradeDb, ::testing::ValuesIn(kSqlStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
