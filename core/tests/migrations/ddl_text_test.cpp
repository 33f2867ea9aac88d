// Golden texts of the DDL writer and of the migration statements, in both
// dialects. The texts here are written out from the schema's definition, not
// copied from the writer's output.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "storage/migrations/core_migrations.h"
#include "storage/migrations/migration.h"
#include "storage/schema/core_schema.h"
#include "storage/schema/ddl.h"

namespace tarvel {
namespace {

using sql::Dialect;

// Looks up a core migration by name() and returns its statements for dialect d. An unknown name
// records a failure and returns an empty list. That is why callers assert a size, or use at(),
// before indexing.
std::vector<MigrationStatement> up_of(std::string_view version, Dialect d) {
  for (const Migration* m : core_migrations()) {
    if (m->name() == version) return m->up(d);
  }
  ADD_FAILURE() << "no migration " << version;
  return {};
}

// Columns come out in definition order. Types follow the dialect: Postgres uses bigint, bytea,
// bool and double precision where SQLite uses integer, blob and boolean. A single-column key is
// written inline as PRIMARY KEY. A composite key, as in topic_subscriptions, becomes a trailing
// PRIMARY KEY clause. Defaults render as quoted text, bare numbers, or TRUE/FALSE.
TEST(DdlText, CreateTableRendersColumnsInOrderWithDialectTypes) {
  EXPECT_EQ(
      ddl::create_table(schema::core_table("jobs"), Dialect::Postgres),
      "CREATE TABLE IF NOT EXISTS \"jobs\" (\"id\" text NOT NULL PRIMARY KEY, \"queue\" text NOT NULL "
      "DEFAULT 'default', \"task_name\" text NOT NULL, \"payload\" bytea NOT NULL, \"status\" integer NOT "
      "NULL DEFAULT 0, \"priority\" integer NOT NULL DEFAULT 0, \"created_at\" bigint NOT NULL, "
      "\"scheduled_at\" bigint NOT NULL, \"started_at\" bigint, \"completed_at\" bigint, \"retry_count\" "
      "integer NOT NULL DEFAULT 0, \"max_retries\" integer NOT NULL DEFAULT 3, \"result\" bytea, \"error\" "
      "text, \"timeout_ms\" bigint NOT NULL DEFAULT 300000, \"unique_key\" text, \"progress\" integer, "
      "\"metadata\" text, \"notes\" text, \"cancel_requested\" integer NOT NULL DEFAULT 0, \"expires_at\" "
      "bigint, \"result_ttl_ms\" bigint, \"has_deps\" bool NOT NULL DEFAULT FALSE)");

  EXPECT_EQ(
      ddl::create_table(schema::core_table("topic_subscriptions"), Dialect::Sqlite),
      "CREATE TABLE IF NOT EXISTS \"topic_subscriptions\" (\"topic\" text NOT NULL, \"subscription_name\" "
      "text NOT NULL, \"task_name\" text NOT NULL, \"queue\" text NOT NULL DEFAULT 'default', \"active\" "
      "boolean NOT NULL DEFAULT TRUE, \"durable\" boolean NOT NULL DEFAULT TRUE, \"owner_worker_id\" text, "
      "\"created_at\" integer NOT NULL, \"priority\" integer, \"max_retries\" integer, \"timeout_ms\" "
      "integer, PRIMARY KEY (\"topic\", \"subscription_name\"))");

  EXPECT_EQ(
      ddl::create_table(schema::core_table("circuit_breakers"), Dialect::Postgres),
      "CREATE TABLE IF NOT EXISTS \"circuit_breakers\" (\"task_name\" text NOT NULL PRIMARY KEY, \"state\" "
      "integer NOT NULL DEFAULT 0, \"failure_count\" integer NOT NULL DEFAULT 0, \"last_failure_at\" "
      "bigint, \"opened_at\" bigint, \"half_open_at\" bigint, \"threshold\" integer NOT NULL DEFAULT 5, "
      "\"window_ms\" bigint NOT NULL DEFAULT 60000, \"cooldown_ms\" bigint NOT NULL DEFAULT 300000, "
      "\"half_open_max_probes\" integer NOT NULL DEFAULT 5, \"half_open_success_rate\" double precision "
      "NOT NULL DEFAULT 0.8, \"half_open_probe_count\" integer NOT NULL DEFAULT 0, "
      "\"half_open_success_count\" integer NOT NULL DEFAULT 0, \"half_open_failure_count\" integer NOT "
      "NULL DEFAULT 0)");

  // Only the created columns: the eight added ones come from ALTER TABLE.
  EXPECT_EQ(
      ddl::create_table(schema::core_table("workers"), Dialect::Sqlite),
      "CREATE TABLE IF NOT EXISTS \"workers\" (\"worker_id\" text NOT NULL PRIMARY KEY, \"last_heartbeat\" "
      "integer NOT NULL, \"queues\" text NOT NULL DEFAULT 'default', \"status\" text NOT NULL DEFAULT "
      "'active')");

  EXPECT_EQ(
      ddl::create_table(schema::core_table("job_steps"), Dialect::Sqlite),
      "CREATE TABLE IF NOT EXISTS \"job_steps\" (\"id\" text NOT NULL PRIMARY KEY, \"job_id\" text NOT NULL, "
      "\"namespace\" text, \"step_key\" text NOT NULL, \"seq\" integer NOT NULL, \"kind\" text NOT NULL "
      "DEFAULT 'run', \"result\" blob(1), \"result_len\" integer NOT NULL DEFAULT 0, \"wake_at\" integer, "
      "\"created_at\" integer NOT NULL)");
}

// Postgres ADD COLUMN carries IF NOT EXISTS and DROP COLUMN carries IF EXISTS; the SQLite texts
// have neither. The tolerance tag depends only on the operation (DuplicateColumn for add,
// NoSuchColumn for drop), never on the dialect.
TEST(DdlText, AlterStatementsDifferByDialect) {
  const ddl::Column& threads = schema::core_table("workers").column("threads");
  EXPECT_EQ(migration_add_column(Dialect::Postgres, "workers", threads),
            (MigrationStatement{
                "ALTER TABLE \"workers\" ADD COLUMN IF NOT EXISTS \"threads\" integer NOT NULL DEFAULT 0",
                StatementTolerance::DuplicateColumn}));
  EXPECT_EQ(migration_add_column(Dialect::Sqlite, "workers", threads),
            (MigrationStatement{"ALTER TABLE \"workers\" ADD COLUMN \"threads\" integer NOT NULL DEFAULT 0",
                                StatementTolerance::DuplicateColumn}));
  EXPECT_EQ(migration_drop_column(Dialect::Postgres, "workflow_runs", "old"),
            (MigrationStatement{"ALTER TABLE \"workflow_runs\" DROP COLUMN IF EXISTS \"old\"",
                                StatementTolerance::NoSuchColumn}));
  EXPECT_EQ(migration_drop_column(Dialect::Sqlite, "workflow_runs", "old"),
            (MigrationStatement{"ALTER TABLE \"workflow_runs\" DROP COLUMN \"old\"",
                                StatementTolerance::NoSuchColumn}));
}

// The text is the same in both dialects. Each column has its own DESC, UNIQUE goes before INDEX,
// and partial-index conditions are joined with AND in a WHERE clause. Those conditions include IN
// lists and the FALSE literal.
TEST(DdlText, IndexesWithDirectionUniqueAndConditions) {
  for (Dialect d : {Dialect::Postgres, Dialect::Sqlite}) {
    EXPECT_EQ(ddl::create_index(schema::core_index("idx_jobs_dequeue"), d),
              "CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue\" ON \"jobs\" (\"queue\", \"status\", "
              "\"priority\" DESC, "
              "\"scheduled_at\")");
    EXPECT_EQ(ddl::create_index(schema::core_index("idx_jobs_unique_key"), d),
              "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_jobs_unique_key\" ON \"jobs\" (\"unique_key\") WHERE "
              "\"unique_key\" IS NOT NULL AND \"status\" IN (0, 1)");
    EXPECT_EQ(
        ddl::create_index(schema::core_index("idx_jobs_debounce_key"), d),
        "CREATE INDEX IF NOT EXISTS \"idx_jobs_debounce_key\" ON \"jobs\" (\"namespace\", \"debounce_key\") "
        "WHERE \"debounce_key\" IS NOT NULL AND \"status\" = 0");
    EXPECT_EQ(ddl::create_index(schema::core_index("idx_dead_letter_retry"), d),
              "CREATE INDEX IF NOT EXISTS \"idx_dead_letter_retry\" ON \"dead_letter\" (\"namespace\", "
              "\"failed_at\") "
              "WHERE \"shed\" = FALSE");
  }
}

// The second-to-last statement of 0001 is the has_deps update and the last is the job_payloads
// drop. at(2) is the third statement of 0011.
TEST(DdlText, UpdatesOfTheDataCorrections) {
  // 0001's has_deps correction: the IN test bare in SET, parenthesised on the
  // right of <>.
  const auto initial = up_of("0001_initial", Dialect::Sqlite);
  ASSERT_GE(initial.size(), 2u);
  EXPECT_EQ(
      initial[initial.size() - 2].sql,
      "UPDATE \"jobs\" SET \"has_deps\" = \"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\") WHERE "
      "\"status\" = 0 AND \"has_deps\" <> (\"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\"))");
  EXPECT_EQ(initial.back().sql, "DROP TABLE IF EXISTS \"job_payloads\"");

  // 0011's marking: PostgreSQL writes literals holding a backslash in the
  // escape-string form; SQLite leaves them as they are.
  EXPECT_EQ(up_of("0011_dlq_shed", Dialect::Postgres).at(2).sql,
            "UPDATE \"dead_letter\" SET \"shed\" = TRUE WHERE \"shed\" = FALSE AND (\"error\" LIKE 'codel:%' "
            "ESCAPE "
            "E'\\\\' OR \"error\" LIKE E'rate\\\\_limit:%' ESCAPE E'\\\\')");
  EXPECT_EQ(up_of("0011_dlq_shed", Dialect::Sqlite).at(2).sql,
            "UPDATE \"dead_letter\" SET \"shed\" = TRUE WHERE \"shed\" = FALSE AND (\"error\" LIKE 'codel:%' "
            "ESCAPE "
            "'\\' OR \"error\" LIKE 'rate\\_limit:%' ESCAPE '\\')");
}

// A single quote is doubled in both dialects. Postgres switches to E'' and doubles the backslashes
// only when the text holds a backslash, so 'it''s' stays plain. An identifier's embedded double
// quote is doubled inside the surrounding quotes.
TEST(DdlText, LiteralsAndIdentifiers) {
  EXPECT_EQ(ddl::Literal::text("it's").render(Dialect::Postgres), "'it''s'");
  EXPECT_EQ(ddl::Literal::text("a'\\b").render(Dialect::Postgres), "E'a''\\\\b'");
  EXPECT_EQ(ddl::Literal::text("a'\\b").render(Dialect::Sqlite), "'a''\\b'");
  EXPECT_EQ(ddl::Literal::integer(-7).render(Dialect::Sqlite), "-7");
  EXPECT_EQ(ddl::Literal::boolean(true).render(Dialect::Sqlite), "TRUE");
  EXPECT_EQ(ddl::quote_identifier("we\"ird"), "\"we\"\"ird\"");
}

// The bookkeeping table name is a parameter, so core and workflow migrations keep separate version
// tables. applied_at is bigint on Postgres and integer on SQLite. The insert's ON CONFLICT DO
// NOTHING makes recording an existing version a no-op. The timestamp appears in the SQL exactly as
// given.
TEST(DdlText, BookkeepingStatements) {
  EXPECT_EQ(migration_versions_table_sql("schema_migrations", Dialect::Postgres),
            "CREATE TABLE IF NOT EXISTS \"schema_migrations\" (\"version\" text NOT NULL PRIMARY KEY, "
            "\"applied_at\" bigint NOT NULL)");
  EXPECT_EQ(
      migration_versions_table_sql("workflow_schema_migrations", Dialect::Sqlite),
      "CREATE TABLE IF NOT EXISTS \"workflow_schema_migrations\" (\"version\" text NOT NULL PRIMARY KEY, "
      "\"applied_at\" integer NOT NULL)");
  EXPECT_EQ(migration_applied_versions_sql("schema_migrations", Dialect::Sqlite),
            "SELECT \"version\" FROM \"schema_migrations\"");
  EXPECT_EQ(
      migration_record_insert_sql("schema_migrations", "0001_initial", 1700000000123, Dialect::Postgres),
      "INSERT INTO \"schema_migrations\" (\"version\", \"applied_at\") VALUES ('0001_initial', "
      "1700000000123) "
      "ON CONFLICT (\"version\") DO NOTHING");
}

// For each migration in order, the test checks its name, its statement count per dialect, and the
// tolerance of every statement. Any text containing " ADD COLUMN " must be DuplicateColumn and
// every other statement Strict, so no core statement is tagged NoSuchColumn. 0004 yields eight
// statements on Postgres and none on SQLite.
TEST(CoreMigrationList, NamesStatementCountsAndTolerances) {
  struct Expect {
    std::string_view name;
    size_t postgres;
    size_t sqlite;
  };
  // 0001: 17 tables + 36 added columns + 26 indexes + 1 update + 1 drop.
  const Expect expected[] = {
      {"0001_initial", 81, 81},
      {"0002_scaling_indexes", 2, 2},
      {"0003_retention_indexes", 4, 4},
      {"0004_postgres_tuning", 8, 0},
      {"0005_topic_messages", 5, 5},
      {"0006_topics", 1, 1},
      {"0007_topic_deliveries", 2, 2},
      {"0008_observability_namespace", 4, 4},
      {"0009_worker_sdk", 2, 2},
      {"0010_debounce", 2, 2},
      {"0011_dlq_shed", 3, 3},
      {"0012_worker_registry_fingerprint", 1, 1},
      {"0013_job_steps", 4, 4},
      {"0014_dead_letter_origin", 1, 1},
      {"0015_dead_letter_job_metadata", 1, 1},
      {"0016_claim_epoch", 1, 1},
      {"0017_unique_key_namespace", 3, 3},
      {"0018_dequeue_order", 3, 3},
  };
  const auto list = core_migrations();
  // The size is asserted first, because the loop indexes expected by i and must not read past it.
  ASSERT_EQ(list.size(), std::size(expected));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(std::string(expected[i].name));
    EXPECT_EQ(list[i]->name(), expected[i].name);
    for (Dialect d : {Dialect::Postgres, Dialect::Sqlite}) {
      const auto statements = list[i]->up(d);
      EXPECT_EQ(statements.size(), d == Dialect::Postgres ? expected[i].postgres : expected[i].sqlite);
      for (const MigrationStatement& s : statements) {
        const bool adds = s.sql.find(" ADD COLUMN ") != std::string::npos;
        EXPECT_EQ(s.tolerance, adds ? StatementTolerance::DuplicateColumn : StatementTolerance::Strict)
            << s.sql;
      }
      // Calling up twice must give equal lists, which shows the statements do not depend on any
      // state changed between calls.
      EXPECT_EQ(statements, list[i]->up(d)) << "up must build the same list every time";
    }
  }
}

// The positions follow from the counts. Indices 0–16 are the 17 tables in the listed order, and
// 17–52 are the 36 ADD COLUMNs (17+36−1=52). Then 53–78 are the 26 indexes (53+26−1=78), 79 is the
// update and 80 is the drop. rfind with start 0 is used as a starts-with test.
TEST(CoreMigrationList, InitialStatementOrder) {
  const auto statements = up_of("0001_initial", Dialect::Postgres);
  ASSERT_EQ(statements.size(), 81u);
  const char* tables[] = {"jobs",
                          "dead_letter",
                          "rate_limits",
                          "periodic_tasks",
                          "job_errors",
                          "job_dependencies",
                          "task_metrics",
                          "replay_history",
                          "task_logs",
                          "circuit_breakers",
                          "workers",
                          "queue_state",
                          "archived_jobs",
                          "distributed_locks",
                          "execution_claims",
                          "dashboard_settings",
                          "topic_subscriptions"};
  for (size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(statements[i].sql.rfind(std::string("CREATE TABLE IF NOT EXISTS \"") + tables[i] + "\" (", 0),
              0u)
        << statements[i].sql;
  }
  EXPECT_EQ(statements[17].sql,
            "ALTER TABLE \"jobs\" ADD COLUMN IF NOT EXISTS \"cancel_requested\" integer NOT NULL DEFAULT 0");
  EXPECT_EQ(statements[52].sql,
            "ALTER TABLE \"dead_letter\" ADD COLUMN IF NOT EXISTS \"subscription_name\" text");
  EXPECT_EQ(statements[53].sql.rfind("CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue\"", 0), 0u);
  EXPECT_EQ(statements[78].sql,
            "CREATE INDEX IF NOT EXISTS \"idx_dead_letter_subscription\" ON \"dead_letter\" (\"topic\", "
            "\"subscription_name\") WHERE \"subscription_name\" IS NOT NULL");
}

// 0004 is written by hand with unquoted names and Postgres storage parameters. Only its first,
// second and last statements are checked.
TEST(CoreMigrationList, HandWrittenTexts) {
  const auto tuning = up_of("0004_postgres_tuning", Dialect::Postgres);
  ASSERT_EQ(tuning.size(), 8u);
  EXPECT_EQ(tuning[0].sql, "ALTER TABLE jobs SET (fillfactor = 85)");
  EXPECT_EQ(tuning[1].sql, "ALTER TABLE workers SET (fillfactor = 70)");
  EXPECT_EQ(tuning[7].sql,
            "ALTER TABLE job_errors SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold "
            "= 1000, "
            "autovacuum_analyze_scale_factor = 0.02)");

  for (Dialect d : {Dialect::Postgres, Dialect::Sqlite}) {
    const auto unique = up_of("0017_unique_key_namespace", d);
    ASSERT_EQ(unique.size(), 3u);
    EXPECT_EQ(unique[1].sql, "DROP INDEX IF EXISTS \"idx_jobs_unique_key\"");
    // 0017 drops the quoted index, then recreates the same name with unquoted text. COALESCE maps
    // a NULL namespace to '', and the leading (namespace IS NULL) term keeps those NULL rows
    // distinct from rows whose namespace is ''. unique[0] is not checked.
    EXPECT_EQ(unique[2].sql,
              "CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), "
              "COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)");

    // The two dequeue indexes, then the drop of the one of 0001 they replace.
    const auto dequeue = up_of("0018_dequeue_order", d);
    ASSERT_EQ(dequeue.size(), 3u);
    // The two dequeue indexes differ only in the direction of scheduled_at and id, and namespace
    // comes last in both.
    EXPECT_EQ(dequeue[0].sql,
              "CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue_oldest_first\" ON \"jobs\" (\"queue\", "
              "\"status\", \"priority\" DESC, \"scheduled_at\", \"id\", \"namespace\")");
    EXPECT_EQ(dequeue[1].sql,
              "CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue_newest_first\" ON \"jobs\" (\"queue\", "
              "\"status\", \"priority\" DESC, \"scheduled_at\" DESC, \"id\" DESC, \"namespace\")");
    EXPECT_EQ(dequeue[2].sql, "DROP INDEX IF EXISTS \"idx_jobs_dequeue\"");
  }
}

}  // namespace
}  // namespace tarvel
