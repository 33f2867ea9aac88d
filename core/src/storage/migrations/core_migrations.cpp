/*
 * Produces the statements of the eighteen core schema versions for either dialect. Small helpers
 * turn table, column and index definitions from core_schema.h into MigrationStatement entries
 * appended to one output vector. Each version is a writer function, kMigrations pairs each writer
 * with its version name, and core_migrations exposes those static instances as base pointers.
 * Indexes are not listed here by version: each is filtered from the schema by the migration number
 * it records.
 */
#include "storage/migrations/core_migrations.h"

#include <fmt/format.h>

#include <array>

#include "storage/schema/core_schema.h"

namespace tarvel {
namespace {

using ddl::Expr;
using ddl::Literal;
using sql::Dialect;
using Statements = std::vector<MigrationStatement>;

// Table creation is Strict, while columns go through migration_add_column and so tolerate
// "duplicate column" when SQLite re-runs a version.
void create_table(Dialect d, Statements& out, std::string_view table) {
  out.push_back({ddl::create_table(schema::core_table(table), d), StatementTolerance::Strict});
}

void add_column(Dialect d, Statements& out, std::string_view table, std::string_view column) {
  out.push_back(migration_add_column(d, table, schema::core_table(table).column(column)));
}

void create_index(Dialect d, Statements& out, std::string_view name) {
  out.push_back({ddl::create_index(schema::core_index(name), d), StatementTolerance::Strict});
}

// Emits every schema index whose since field equals the migration number, in schema order; an
// index with since 18 therefore lands in 0018_dequeue_order, and one whose number no writer passes
// is never emitted.
void create_indexes_of(Dialect d, Statements& out, uint8_t migration) {
  for (const schema::CoreIndex& i : schema::core_indexes()) {
    if (i.since == migration) out.push_back({ddl::create_index(i.index, d), StatementTolerance::Strict});
  }
}

void raw(Statements& out, std::string text) {
  out.push_back({std::move(text), StatementTolerance::Strict});
}

// Works in a fixed order: tables created in version 1, then their later-added columns, then the
// since-1 indexes, then the data repair, then the drop.
void m0001_initial(Dialect d, Statements& out) {
  for (const ddl::Table& t : schema::core_tables()) {
    if (t.created_in == 1) out.push_back({ddl::create_table(t, d), StatementTolerance::Strict});
  }
  for (const auto& [table, column] : schema::initial_added_columns()) add_column(d, out, table, column);
  core_index_statements(d, out);
  // Pending jobs whose has_deps disagrees with their dependency rows.
  const Expr has_rows = Expr::in_select("id", "job_id", "job_dependencies");
  // The same lookup expression is both the new value and one side of the inequality, so only
  // status-0 rows whose flag differs are rewritten and a second run finds nothing to change.
  out.push_back(migration_update_statement(
      d, ddl::Update{.table = "jobs",
                     .set = {{"has_deps", has_rows}},
                     .where = Expr::all_of(
                         {Expr::compare(Expr::column("status"), "=", Expr::literal(Literal::integer(0))),
                          Expr::compare(Expr::column("has_deps"), "<>", has_rows)})}));
  // Payloads once lived in a table of their own.
  raw(out, ddl::drop_table("job_payloads"));
}

void m0002_scaling_indexes(Dialect d, Statements& out) {
  create_indexes_of(d, out, 2);
}

void m0003_retention_indexes(Dialect d, Statements& out) {
  create_indexes_of(d, out, 3);
}

void m0004_postgres_tuning(Dialect d, Statements& out) {
  // Storage parameters exist only on PostgreSQL; the version is still recorded
  // on SQLite. Table names stay bare and resolve through the search path.
  if (d != Dialect::Postgres) return;
  constexpr std::string_view kAutovacuum =
      "autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, "
      "autovacuum_analyze_scale_factor = 0.02";
  // Each ALTER is its own Strict statement; fillfactor is set only on jobs and workers, while the
  // one autovacuum list goes to all six tables below.
  raw(out, fmt::format("ALTER TABLE {} SET (fillfactor = {})", "jobs", 85));
  raw(out, fmt::format("ALTER TABLE {} SET (fillfactor = {})", "workers", 70));
  for (std::string_view table :
       {"jobs", "archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"}) {
    raw(out, fmt::format("ALTER TABLE {} SET ({})", table, kAutovacuum));
  }
}

// The table comes first, then its indexes, then the two columns on topic_subscriptions, whose adds
// tolerate a repeat on SQLite.
void m0005_topic_messages(Dialect d, Statements& out) {
  create_table(d, out, "topic_messages");
  create_index(d, out, "idx_topic_messages_topic_id");
  create_index(d, out, "idx_topic_messages_expires_at");
  add_column(d, out, "topic_subscriptions", "mode");
  add_column(d, out, "topic_subscriptions", "cursor");
}

void m0006_topics(Dialect d, Statements& out) {
  create_table(d, out, "topics");
}

void m0007_topic_deliveries(Dialect d, Statements& out) {
  create_table(d, out, "topic_deliveries");
  create_index(d, out, "idx_topic_deliveries_sub_lease");
}

void m0008_observability_namespace(Dialect d, Statements& out) {
  add_column(d, out, "task_logs", "namespace");
  add_column(d, out, "task_metrics", "namespace");
  create_index(d, out, "idx_task_logs_namespace_logged_at");
  create_index(d, out, "idx_task_metrics_namespace_recorded_at");
}

void m0009_worker_sdk(Dialect d, Statements& out) {
  add_column(d, out, "workers", "sdk");
  add_column(d, out, "workers", "sdk_version");
}

void m0010_debounce(Dialect d, Statements& out) {
  add_column(d, out, "jobs", "debounce_key");
  create_index(d, out, "idx_jobs_debounce_key");
}

void m0011_dlq_shed(Dialect d, Statements& out) {
  add_column(d, out, "dead_letter", "shed");
  create_index(d, out, "idx_dead_letter_retry");
  // Entries that load shedding made before the column existed. The escaped
  // underscore matches only an underscore; only unmarked rows are touched.
  out.push_back(migration_update_statement(
      d, ddl::Update{.table = "dead_letter",
                     .set = {{"shed", Expr::literal(Literal::boolean(true))}},
                     .where = Expr::all_of(
                         {Expr::compare(Expr::column("shed"), "=", Expr::literal(Literal::boolean(false))),
                          Expr::any_of({Expr::like("error", "codel:%", "\\"),
                                        Expr::like("error", "rate\\_limit:%", "\\")})})}));
}

void m0012_worker_registry_fingerprint(Dialect d, Statements& out) {
  add_column(d, out, "workers", "registry_fingerprint");
}

void m0013_job_steps(Dialect d, Statements& out) {
  create_table(d, out, "job_steps");
  create_indexes_of(d, out, 13);
}

void m0014_dead_letter_origin(Dialect d, Statements& out) {
  add_column(d, out, "dead_letter", "origin_job_id");
}

void m0015_dead_letter_job_metadata(Dialect d, Statements& out) {
  add_column(d, out, "dead_letter", "job_metadata");
}

void m0016_claim_epoch(Dialect d, Statements& out) {
  add_column(d, out, "execution_claims", "epoch");
}

void m0017_unique_key_namespace(Dialect d, Statements& out) {
  // The column exists since 0001; the statement only keeps the migration
  // self-contained. The index is replaced under the same name in the same
  // transaction: the key becomes (NULL namespace?, namespace or '', key), so
  // a key is unique per namespace with NULL and '' told apart.
  add_column(d, out, "jobs", "unique_key");
  raw(out, ddl::drop_index("idx_jobs_unique_key"));
  // Example: two jobs with key "k", one with a NULL namespace and one with '', are indexed as
  // (true, '', "k") and (false, '', "k") and do not collide; only rows with status 0 or 1 and a
  // non-null key are covered.
  raw(out,
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), "
      "COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)");
}

void m0018_dequeue_order(Dialect d, Statements& out) {
  // The new indexes first, then the one they replace (core_schema.h, dequeue
  // order), all in the migration's one transaction.
  create_indexes_of(d, out, 18);
  raw(out, ddl::drop_index("idx_jobs_dequeue"));
}

// Each name starts with a zero-padded four-digit number, so the byte order the runner sorts by
// matches this order; the runner rejects duplicate names, so a new version needs the next unused
// number.
const WrittenMigration kMigrations[] = {
    {"0001_initial", m0001_initial},
    {"0002_scaling_indexes", m0002_scaling_indexes},
    {"0003_retention_indexes", m0003_retention_indexes},
    {"0004_postgres_tuning", m0004_postgres_tuning},
    {"0005_topic_messages", m0005_topic_messages},
    {"0006_topics", m0006_topics},
    {"0007_topic_deliveries", m0007_topic_deliveries},
    {"0008_observability_namespace", m0008_observability_namespace},
    {"0009_worker_sdk", m0009_worker_sdk},
    {"0010_debounce", m0010_debounce},
    {"0011_dlq_shed", m0011_dlq_shed},
    {"0012_worker_registry_fingerprint", m0012_worker_registry_fingerprint},
    {"0013_job_steps", m0013_job_steps},
    {"0014_dead_letter_origin", m0014_dead_letter_origin},
    {"0015_dead_letter_job_metadata", m0015_dead_letter_job_metadata},
    {"0016_claim_epoch", m0016_claim_epoch},
    {"0017_unique_key_namespace", m0017_unique_key_namespace},
    {"0018_dequeue_order", m0018_dequeue_order},
};

// Built once during static initialization; the entries point into kMigrations, so the span
// returned below stays valid for the program's life.
std::array<const Migration*, std::size(kMigrations)> pointers() {
  std::array<const Migration*, std::size(kMigrations)> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = &kMigrations[i];
  return out;
}

const std::array<const Migration*, std::size(kMigrations)> kMigrationList = pointers();

}  // namespace

std::span<const Migration* const> core_migrations() {
  return kMigrationList;
}

// The since-1 index set, the same statements 0001_initial emits after its columns.
void core_index_statements(Dialect dialect, std::vector<MigrationStatement>& out) {
  create_indexes_of(dialect, out, 1);
}

}  // namespace tarvel
