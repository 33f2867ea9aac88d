/*
 * Declares the core database schema as data: every table with its columns and every index, each
 * column and index tagged with the schema version it first appears in. build_tables and
 * build_indexes assemble the two lists once, on the first call to core_tables or core_indexes,
 * into function-local statics that last for the rest of the program. core_table and core_index
 * find an entry by exact name with a linear scan and throw std::out_of_range when none matches.
 * initial_added_columns exposes a fixed list of 36 (table, column) pairs that is kept apart from
 * the version tags.
 */
#include "storage/schema/core_schema.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tarvel::schema {
namespace {

using ddl::added;
using ddl::Column;
using ddl::def;
using ddl::Expr;
using ddl::Index;
using ddl::key;
using ddl::Literal;
using ddl::opt;
using ddl::req;
using ddl::Table;
using T = ddl::ColumnType;

// Builds a Table and stamps versions. A column not marked by added takes created_in as its since,
// while an added column keeps the since it already carries. For example, in jobs (created_in 1) id
// and has_deps get since 1, while debounce_key keeps 10. primary_key stays empty unless passed;
// only topic_subscriptions and topic_deliveries pass one, and neither has a key() column.
Table table(std::string_view name, uint8_t created_in, std::vector<Column> columns,
            std::vector<std::string_view> primary_key = {}) {
  for (Column& c : columns) {
    if (!c.added) c.since = created_in;
  }
  return Table{.name = name,
               .created_in = created_in,
               .columns = std::move(columns),
               .primary_key = std::move(primary_key)};
}

// Default literals reused across tables: 0, false, true, and the text "default" that jobs,
// periodic_tasks, workers and topic_subscriptions give their queue columns.
const Literal kZero = Literal::integer(0);
const Literal kFalse = Literal::boolean(false);
const Literal kTrue = Literal::boolean(true);
const Literal kDefaultQueue = Literal::text("default");

// Columns 1 to 22 of jobs, shared with archived_jobs.
std::vector<Column> job_columns() {
  // Returns the 22 shared columns in a fixed order. Both jobs and archived_jobs start from this
  // list, so inserting, removing or reordering a column here moves it in both tables. It must also
  // match the 22-column prefix the archived_jobs descriptor declares. Defaults include max_retries
  // 3 and timeout_ms 300000.
  return {
      key("id", T::Text),
      def("queue", T::Text, kDefaultQueue),
      req("task_name", T::Text),
      req("payload", T::Bytes),
      def("status", T::Int32, kZero),
      def("priority", T::Int32, kZero),
      req("created_at", T::Int64),
      req("scheduled_at", T::Int64),
      opt("started_at", T::Int64),
      opt("completed_at", T::Int64),
      def("retry_count", T::Int32, kZero),
      def("max_retries", T::Int32, Literal::integer(3)),
      opt("result", T::Bytes),
      opt("error", T::Text),
      def("timeout_ms", T::Int64, Literal::integer(300000)),
      opt("unique_key", T::Text),
      opt("progress", T::Int32),
      opt("metadata", T::Text),
      opt("notes", T::Text),
      def("cancel_requested", T::Int32, kZero),
      opt("expires_at", T::Int64),
      opt("result_ttl_ms", T::Int64),
  };
}

std::vector<Table> build_tables() {
  // Tables are kept in push order, which is the order core_tables returns and core_table searches.
  std::vector<Table> tables;

  // jobs is the 22 shared columns, then has_deps, which table() stamps with since 1 because it is
  // not marked added, then four added columns. debounce_key is tagged 10; the other three keep the
  // since that added gives them.
  std::vector<Column> jobs = job_columns();
  jobs.push_back(def("has_deps", T::Bool, kFalse));
  jobs.push_back(added(opt("namespace", T::Text)));
  jobs.push_back(added(opt("topic", T::Text)));
  jobs.push_back(added(opt("subscription_name", T::Text)));
  jobs.push_back(added(opt("debounce_key", T::Text), 10));
  tables.push_back(table("jobs", 1, std::move(jobs)));

  // dead_letter has its own column list rather than job_columns. Its later columns carry explicit
  // versions: shed at 11, origin_job_id at 14 and job_metadata at 15.
  tables.push_back(table("dead_letter", 1,
                         {
                             key("id", T::Text),
                             req("original_job_id", T::Text),
                             req("queue", T::Text),
                             req("task_name", T::Text),
                             req("payload", T::Bytes),
                             opt("error", T::Text),
                             req("retry_count", T::Int32),
                             req("failed_at", T::Int64),
                             opt("metadata", T::Text),
                             opt("notes", T::Text),
                             def("priority", T::Int32, kZero),
                             def("max_retries", T::Int32, Literal::integer(3)),
                             def("timeout_ms", T::Int64, Literal::integer(300000)),
                             opt("result_ttl_ms", T::Int64),
                             added(opt("namespace", T::Text)),
                             added(def("dlq_retry_count", T::Int32, kZero)),
                             added(opt("topic", T::Text)),
                             added(opt("subscription_name", T::Text)),
                             added(def("shed", T::Bool, kFalse), 11),
                             added(opt("origin_job_id", T::Text), 14),
                             added(opt("job_metadata", T::Text), 15),
                         }));

  // Float columns are declared Double here; the rate_limits descriptor binds the same columns as
  // Float64.
  tables.push_back(table("rate_limits", 1,
                         {
                             key("key", T::Text),
                             req("tokens", T::Double),
                             req("max_tokens", T::Double),
                             req("refill_rate", T::Double),
                             req("last_refill", T::Int64),
                         }));

  tables.push_back(table("periodic_tasks", 1,
                         {
                             key("name", T::Text),
                             req("task_name", T::Text),
                             req("cron_expr", T::Text),
                             opt("args", T::Bytes),
                             opt("kwargs", T::Bytes),
                             def("queue", T::Text, kDefaultQueue),
                             def("enabled", T::Bool, kTrue),
                             opt("last_run", T::Int64),
                             req("next_run", T::Int64),
                             added(opt("timezone", T::Text)),
                         }));

  tables.push_back(table("job_errors", 1,
                         {
                             key("id", T::Text),
                             req("job_id", T::Text),
                             req("attempt", T::Int32),
                             req("error", T::Text),
                             req("failed_at", T::Int64),
                         }));

  tables.push_back(table("job_dependencies", 1,
                         {
                             key("id", T::Text),
                             req("job_id", T::Text),
                             req("depends_on_job_id", T::Text),
                         }));

  // namespace joins task_metrics and task_logs at version 8, the same version as their
  // namespace-leading indexes in build_indexes.
  tables.push_back(table("task_metrics", 1,
                         {
                             key("id", T::Text),
                             req("task_name", T::Text),
                             req("job_id", T::Text),
                             req("wall_time_ns", T::Int64),
                             def("memory_bytes", T::Int64, kZero),
                             def("succeeded", T::Bool, kTrue),
                             req("recorded_at", T::Int64),
                             added(opt("namespace", T::Text), 8),
                         }));

  tables.push_back(table("replay_history", 1,
                         {
                             key("id", T::Text),
                             req("original_job_id", T::Text),
                             req("replay_job_id", T::Text),
                             req("replayed_at", T::Int64),
                             opt("original_result", T::Bytes),
                             opt("replay_result", T::Bytes),
                             opt("original_error", T::Text),
                             opt("replay_error", T::Text),
                         }));

  tables.push_back(table("task_logs", 1,
                         {
                             key("id", T::Text),
                             req("job_id", T::Text),
                             req("task_name", T::Text),
                             def("level", T::Text, Literal::text("info")),
                             req("message", T::Text),
                             opt("extra", T::Text),
                             req("logged_at", T::Int64),
                             added(opt("namespace", T::Text), 8),
                         }));

  // A breaker row inserted with only task_name starts closed (state 0) with threshold 5, a 60000
  // window, a 300000 cooldown, 5 half-open probes and a 0.8 success rate.
  tables.push_back(table("circuit_breakers", 1,
                         {
                             key("task_name", T::Text),
                             def("state", T::Int32, kZero),
                             def("failure_count", T::Int32, kZero),
                             opt("last_failure_at", T::Int64),
                             opt("opened_at", T::Int64),
                             opt("half_open_at", T::Int64),
                             def("threshold", T::Int32, Literal::integer(5)),
                             def("window_ms", T::Int64, Literal::integer(60000)),
                             def("cooldown_ms", T::Int64, Literal::integer(300000)),
                             def("half_open_max_probes", T::Int32, Literal::integer(5)),
                             def("half_open_success_rate", T::Double, Literal::real("0.8")),
                             def("half_open_probe_count", T::Int32, kZero),
                             def("half_open_success_count", T::Int32, kZero),
                             def("half_open_failure_count", T::Int32, kZero),
                         }));

  // sdk and sdk_version arrive at version 9 and registry_fingerprint at 12; the other added
  // workers columns keep the since that added gives them.
  tables.push_back(table("workers", 1,
                         {
                             key("worker_id", T::Text),
                             req("last_heartbeat", T::Int64),
                             def("queues", T::Text, kDefaultQueue),
                             def("status", T::Text, Literal::text("active")),
                             added(opt("tags", T::Text)),
                             added(opt("resources", T::Text)),
                             added(opt("resource_health", T::Text)),
                             added(def("threads", T::Int32, kZero)),
                             added(opt("started_at", T::Int64)),
                             added(opt("hostname", T::Text)),
                             added(opt("pid", T::Int32)),
                             added(opt("pool_type", T::Text)),
                             added(opt("sdk", T::Text), 9),
                             added(opt("sdk_version", T::Text), 9),
                             added(opt("registry_fingerprint", T::Text), 12),
                         }));

  // paused defaults to false, so a queue row inserted with only its name reads as not paused.
  tables.push_back(table("queue_state", 1,
                         {
                             key("queue_name", T::Text),
                             def("paused", T::Bool, kFalse),
                             opt("paused_at", T::Int64),
                         }));

  // archived_jobs is the 22 shared columns plus namespace only. Its namespace is therefore column
  // 23, while in jobs it is column 24, after has_deps. The 23-entry all list of the archived_jobs
  // descriptor depends on this order.
  std::vector<Column> archived = job_columns();
  archived.push_back(added(opt("namespace", T::Text)));
  tables.push_back(table("archived_jobs", 1, std::move(archived)));

  tables.push_back(table("distributed_locks", 1,
                         {
                             key("lock_name", T::Text),
                             req("owner_id", T::Text),
                             req("acquired_at", T::Int64),
                             req("expires_at", T::Int64),
                         }));

  // epoch is tagged 16, the highest column version in these tables.
  tables.push_back(table("execution_claims", 1,
                         {
                             key("job_id", T::Text),
                             req("worker_id", T::Text),
                             req("claimed_at", T::Int64),
                             added(opt("epoch", T::Int64), 16),
                         }));

  tables.push_back(table("dashboard_settings", 1,
                         {
                             key("key", T::Text),
                             req("value", T::Text),
                             req("updated_at", T::Int64),
                         }));

  // There is no key() column here: the primary key is the pair (topic, subscription_name), so a
  // topic can hold many subscriptions but each name only once. mode defaults to "fanout" and, like
  // cursor, arrives at version 5.
  tables.push_back(table("topic_subscriptions", 1,
                         {
                             req("topic", T::Text),
                             req("subscription_name", T::Text),
                             req("task_name", T::Text),
                             def("queue", T::Text, kDefaultQueue),
                             def("active", T::Bool, kTrue),
                             def("durable", T::Bool, kTrue),
                             opt("owner_worker_id", T::Text),
                             req("created_at", T::Int64),
                             opt("priority", T::Int32),
                             opt("max_retries", T::Int32),
                             opt("timeout_ms", T::Int64),
                             added(def("mode", T::Text, Literal::text("fanout")), 5),
                             added(opt("cursor", T::Text), 5),
                         },
                         {"topic", "subscription_name"}));

  // Created at version 5, so table() stamps every column of topic_messages with since 5.
  tables.push_back(table("topic_messages", 5,
                         {
                             key("id", T::Text),
                             req("topic", T::Text),
                             req("payload", T::Bytes),
                             opt("metadata", T::Text),
                             opt("notes", T::Text),
                             req("created_at", T::Int64),
                             opt("expires_at", T::Int64),
                         }));

  // topics defaults mode to "log", while a subscription's mode defaults to "fanout".
  // subscription_from_row and declared_topic_from_row read Log only for the exact text "log".
  tables.push_back(table("topics", 6,
                         {
                             key("name", T::Text),
                             def("mode", T::Text, Literal::text("log")),
                             opt("retention_ms", T::Int64),
                             req("created_at", T::Int64),
                         }));

  // The three-column key allows at most one delivery row per message per subscription. acked
  // defaults to false, and the attempt count and two instants default to 0 rather than NULL.
  tables.push_back(table("topic_deliveries", 7,
                         {
                             req("topic", T::Text),
                             req("subscription_name", T::Text),
                             req("message_id", T::Text),
                             def("acked", T::Bool, kFalse),
                             def("attempts", T::Int32, kZero),
                             def("lease_expires_at", T::Int64, kZero),
                             def("delivered_at", T::Int64, kZero),
                         },
                         {"topic", "subscription_name", "message_id"}));

  // job_steps arrives at version 13 with kind defaulting to "run". step_record_from_row treats
  // only the text "sleep" as a Sleep step, so any other kind, this default included, is not Sleep.
  tables.push_back(table("job_steps", 13,
                         {
                             key("id", T::Text),
                             req("job_id", T::Text),
                             opt("namespace", T::Text),
                             req("step_key", T::Text),
                             req("seq", T::Int32),
                             def("kind", T::Text, Literal::text("run")),
                             opt("result", T::Bytes1),
                             def("result_len", T::Int32, kZero),
                             opt("wake_at", T::Int64),
                             req("created_at", T::Int64),
                         }));

  return tables;
}

// The bool in IndexColumn marks descending order: asc passes false and desc passes true.
ddl::IndexColumn asc(std::string_view name) {
  return {name, false};
}
ddl::IndexColumn desc(std::string_view name) {
  return {name, true};
}

// Wraps an Index with the version it first appears in. A where predicate, when given, makes the
// index partial. unique defaults to false, so only the calls that pass true build unique indexes.
CoreIndex index(uint8_t since, std::string_view name, std::string_view on,
                std::vector<ddl::IndexColumn> columns, std::optional<Expr> where = std::nullopt,
                bool unique = false) {
  return CoreIndex{since, Index{.name = name,
                                .table = on,
                                .columns = std::move(columns),
                                .unique = unique,
                                .where = std::move(where)}};
}

// Indexes are grouped under the version comments below, each tagged with that version.
// idx_jobs_unique_key is unique only over rows with a non-null unique_key and status 0 or 1. Two
// jobs may therefore share a key once either leaves those statuses, and rows without a key never
// collide.
std::vector<CoreIndex> build_indexes() {
  // Builds the not-null test that most of the partial indexes below use as their predicate.
  const auto not_null = [](std::string_view column) { return Expr::is_not_null(column); };
  // The two unique job_steps indexes forbid a second step with the same seq, or the same step_key,
  // within one job_id. idx_dead_letter_retry covers only rows with shed false. The version 18
  // dequeue indexes repeat idx_jobs_dequeue's columns with id added after scheduled_at and
  // namespace last, one for each scheduled_at direction.
  return {
      // 0001_initial
      index(1, "idx_jobs_dequeue", "jobs",
            {asc("queue"), asc("status"), desc("priority"), asc("scheduled_at")}),
      index(1, "idx_jobs_status", "jobs", {asc("status")}),
      index(1, "idx_jobs_unique_key", "jobs", {asc("unique_key")},
            Expr::all_of({not_null("unique_key"), Expr::in_integers("status", {0, 1})}), true),
      index(1, "idx_job_errors_job_id", "job_errors", {asc("job_id")}),
      index(1, "idx_job_deps_job_id", "job_dependencies", {asc("job_id")}),
      index(1, "idx_job_deps_depends_on", "job_dependencies", {asc("depends_on_job_id")}),
      index(1, "idx_task_metrics_task_name", "task_metrics", {asc("task_name")}),
      index(1, "idx_task_metrics_recorded_at", "task_metrics", {asc("recorded_at")}),
      index(1, "idx_replay_original", "replay_history", {asc("original_job_id")}),
      index(1, "idx_task_logs_job_id", "task_logs", {asc("job_id")}),
      index(1, "idx_task_logs_recorded", "task_logs", {asc("logged_at")}),
      index(1, "idx_archived_jobs_completed", "archived_jobs", {asc("completed_at")}),
      index(1, "idx_archived_jobs_status", "archived_jobs", {asc("status")}),
      index(1, "idx_archived_jobs_queue_status", "archived_jobs", {asc("queue"), asc("status")}),
      index(1, "idx_distributed_locks_expires", "distributed_locks", {asc("expires_at")}),
      index(1, "idx_execution_claims_claimed", "execution_claims", {asc("claimed_at")}),
      index(1, "idx_dead_letter_failed_at", "dead_letter", {asc("failed_at")}),
      index(1, "idx_dead_letter_task", "dead_letter", {asc("task_name")}),
      index(1, "idx_jobs_task_status", "jobs", {asc("task_name"), asc("status")}),
      index(1, "idx_jobs_expires_at", "jobs", {asc("expires_at")}, not_null("expires_at")),
      index(1, "idx_jobs_namespace", "jobs", {asc("namespace")}, not_null("namespace")),
      index(1, "idx_archived_jobs_created_at", "archived_jobs", {asc("created_at")}),
      index(1, "idx_archived_jobs_namespace", "archived_jobs", {asc("namespace")}),
      index(1, "idx_topic_subs_owner", "topic_subscriptions", {asc("owner_worker_id")},
            not_null("owner_worker_id")),
      index(1, "idx_jobs_subscription_status", "jobs",
            {asc("topic"), asc("subscription_name"), asc("status")}, not_null("subscription_name")),
      index(1, "idx_dead_letter_subscription", "dead_letter", {asc("topic"), asc("subscription_name")},
            not_null("subscription_name")),
      // 0002_scaling_indexes
      index(2, "idx_jobs_created_at", "jobs", {asc("created_at")}),
      index(2, "idx_dead_letter_namespace", "dead_letter", {asc("namespace")}),
      // 0003_retention_indexes
      index(3, "idx_job_errors_failed_at", "job_errors", {asc("failed_at")}),
      index(3, "idx_dead_letter_ttl", "dead_letter", {asc("failed_at")}, not_null("result_ttl_ms")),
      index(3, "idx_archived_jobs_ttl", "archived_jobs", {asc("completed_at")}, not_null("result_ttl_ms")),
      index(3, "idx_workers_last_heartbeat", "workers", {asc("last_heartbeat")}),
      // 0005_topic_messages
      index(5, "idx_topic_messages_topic_id", "topic_messages", {asc("topic"), asc("id")}),
      index(5, "idx_topic_messages_expires_at", "topic_messages", {asc("expires_at")}),
      // 0007_topic_deliveries
      index(7, "idx_topic_deliveries_sub_lease", "topic_deliveries",
            {asc("topic"), asc("subscription_name"), asc("lease_expires_at")}),
      // 0008_observability_namespace
      index(8, "idx_task_logs_namespace_logged_at", "task_logs", {asc("namespace"), asc("logged_at")}),
      index(8, "idx_task_metrics_namespace_recorded_at", "task_metrics",
            {asc("namespace"), asc("recorded_at")}),
      // 0010_debounce: pending jobs that carry a debounce key.
      index(10, "idx_jobs_debounce_key", "jobs", {asc("namespace"), asc("debounce_key")},
            Expr::all_of({not_null("debounce_key"),
                          Expr::compare(Expr::column("status"), "=", Expr::literal(Literal::integer(0)))})),
      // 0011_dlq_shed: entries eligible for automatic retry.
      index(11, "idx_dead_letter_retry", "dead_letter", {asc("namespace"), asc("failed_at")},
            Expr::compare(Expr::column("shed"), "=", Expr::literal(kFalse))),
      // 0013_job_steps
      index(13, "idx_job_steps_job_seq", "job_steps", {asc("job_id"), asc("seq")}, std::nullopt, true),
      index(13, "idx_job_steps_job_key", "job_steps", {asc("job_id"), asc("step_key")}, std::nullopt, true),
      index(13, "idx_job_steps_job_id", "job_steps", {asc("job_id")}),
      // 0018_dequeue_order: the dequeue's whole order after its equalities
      // (queue, status), one index per direction, and the namespace last so
      // that the namespace test reads the index entry, not the row.
      index(
          18, "idx_jobs_dequeue_oldest_first", "jobs",
          {asc("queue"), asc("status"), desc("priority"), asc("scheduled_at"), asc("id"), asc("namespace")}),
      index(18, "idx_jobs_dequeue_newest_first", "jobs",
            {asc("queue"), asc("status"), desc("priority"), desc("scheduled_at"), desc("id"),
             asc("namespace")}),
  };
}

// These 36 (table, column) pairs are not derived from the added marks in build_tables.
// initial_added_columns returns them exactly as written, in this order.
constexpr std::pair<std::string_view, std::string_view> kInitialAddedColumns[] = {
    {"jobs", "cancel_requested"},
    {"jobs", "expires_at"},
    {"jobs", "result_ttl_ms"},
    {"dead_letter", "priority"},
    {"dead_letter", "max_retries"},
    {"dead_letter", "timeout_ms"},
    {"dead_letter", "result_ttl_ms"},
    {"workers", "tags"},
    {"workers", "resources"},
    {"workers", "resource_health"},
    {"workers", "threads"},
    {"workers", "started_at"},
    {"workers", "hostname"},
    {"workers", "pid"},
    {"workers", "pool_type"},
    {"periodic_tasks", "timezone"},
    {"jobs", "namespace"},
    {"circuit_breakers", "half_open_max_probes"},
    {"circuit_breakers", "half_open_success_rate"},
    {"circuit_breakers", "half_open_probe_count"},
    {"circuit_breakers", "half_open_success_count"},
    {"circuit_breakers", "half_open_failure_count"},
    {"dead_letter", "namespace"},
    {"archived_jobs", "namespace"},
    {"jobs", "notes"},
    {"dead_letter", "notes"},
    {"archived_jobs", "notes"},
    {"jobs", "has_deps"},
    {"dead_letter", "dlq_retry_count"},
    {"topic_subscriptions", "priority"},
    {"topic_subscriptions", "max_retries"},
    {"topic_subscriptions", "timeout_ms"},
    {"jobs", "topic"},
    {"jobs", "subscription_name"},
    {"dead_letter", "topic"},
    {"dead_letter", "subscription_name"},
};
// Pins the count at 36, so adding or dropping a pair fails to compile until this number is changed
// too.
static_assert(std::size(kInitialAddedColumns) == 36);

}  // namespace

// Built on the first call. A function-local static is initialized once even under concurrent first
// calls, and the returned reference stays valid for the rest of the program.
const std::vector<ddl::Table>& core_tables() {
  static const std::vector<ddl::Table> tables = build_tables();
  return tables;
}

// A linear scan in build order that returns the first table with this exact name. An unknown name
// throws std::out_of_range, with the name in the message.
const ddl::Table& core_table(std::string_view name) {
  for (const ddl::Table& t : core_tables()) {
    if (t.name == name) return t;
  }
  throw std::out_of_range(fmt::format("no core table {}", name));
}

// Built once, on the first call, the same way as core_tables.
const std::vector<CoreIndex>& core_indexes() {
  static const std::vector<CoreIndex> indexes = build_indexes();
  return indexes;
}

// Returns only the Index, without its version. It uses the same first-match scan as core_table and
// throws std::out_of_range on an unknown name.
const ddl::Index& core_index(std::string_view name) {
  for (const CoreIndex& i : core_indexes()) {
    if (i.index.name == name) return i.index;
  }
  throw std::out_of_range(fmt::format("no core index {}", name));
}

// The span views the constexpr array, which has static storage, so the span stays valid and
// callers see the pairs in declaration order.
std::span<const std::pair<std::string_view, std::string_view>> initial_added_columns() {
  return kInitialAddedColumns;
}

}  // namespace tarvel::schema
