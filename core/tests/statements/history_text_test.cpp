// The reads, retention statements and deletes of the history and
// observability tables (job_errors, task_metrics, task_logs,
// replay_history) and the removal of archived jobs, pinned text for text
// with their binds and bind types in both dialects.
#include <gtest/gtest.h>

#include "statement_golden.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/job_control_statements.h"
#include "storage/statements/job_errors_statements.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/task_logs_statements.h"
#include "storage/statements/task_metrics_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlValue;
using testing::expect_both;
using testing::expect_statement;
using testing::qualified_list;

// The filters are appended in a fixed order: since, then task, then namespace. Each addition wraps
// the previous condition in another pair of parentheses, and placeholders are numbered in that
// order.
TEST(HistoryText, MetricsSinceAddTheTaskThenTheNamespace) {
  const std::string head =
      "SELECT " +
      qualified_list("task_metrics", {"id", "task_name", "job_id", "wall_time_ns", "memory_bytes",
                                      "succeeded", "recorded_at", "namespace"}) +
      " FROM \"task_metrics\" WHERE ";
  // Metrics come back newest first.
  const std::string order = " ORDER BY \"task_metrics\".\"recorded_at\" DESC";
  const std::string since = "(\"task_metrics\".\"recorded_at\" >= $1)";
  expect_both([](Dialect d) { return select_task_metrics_since(d, 10, std::nullopt, std::nullopt); },
              head + since + order, {SqlValue::int64(10)});
  expect_both([](Dialect d) { return select_task_metrics_since(d, 10, std::nullopt, "ns"); },
              head + "(" + since + " AND (\"task_metrics\".\"namespace\" = $2))" + order,
              {SqlValue::int64(10), SqlValue::text("ns")});
  expect_both([](Dialect d) { return select_task_metrics_since(d, 10, "send", std::nullopt); },
              head + "(" + since + " AND (\"task_metrics\".\"task_name\" = $2))" + order,
              {SqlValue::int64(10), SqlValue::text("send")});
  expect_both([](Dialect d) { return select_task_metrics_since(d, 10, "send", "ns"); },
              head + "((" + since +
                  " AND (\"task_metrics\".\"task_name\" = $2)) AND "
                  "(\"task_metrics\".\"namespace\" = $3))" +
                  order,
              {SqlValue::int64(10), SqlValue::text("send"), SqlValue::text("ns")});
}

TEST(HistoryText, TaskLogsOfAJobAndSinceAddTaskLevelNamespaceThenLimit) {
  const std::string head = "SELECT " +
                           qualified_list("task_logs", {"id", "job_id", "task_name", "level", "message",
                                                        "extra", "logged_at", "namespace"}) +
                           " FROM \"task_logs\" WHERE ";
  // A job's logs come back oldest first. The namespace filter, when given, binds as $2.
  const std::string job = "(\"task_logs\".\"job_id\" = $1)";
  const std::string asc = " ORDER BY \"task_logs\".\"logged_at\" ASC";
  expect_both([](Dialect d) { return select_task_logs_of_job(d, "j", std::nullopt); }, head + job + asc,
              {SqlValue::text("j")});
  expect_both([](Dialect d) { return select_task_logs_of_job(d, "j", "ns"); },
              head + "(" + job + " AND (\"task_logs\".\"namespace\" = $2))" + asc,
              {SqlValue::text("j"), SqlValue::text("ns")});

  const std::string since = "(\"task_logs\".\"logged_at\" >= $1)";
  // Logs since a time come back newest first. The limit is always the last placeholder, whatever
  // filters are present.
  const std::string desc = " ORDER BY \"task_logs\".\"logged_at\" DESC LIMIT ";
  expect_both(
      [](Dialect d) { return select_task_logs_since(d, 10, std::nullopt, std::nullopt, std::nullopt, 100); },
      head + since + desc + "$2", {SqlValue::int64(10), SqlValue::int64(100)});
  // Task and namespace, no level: the limit still binds last.
  expect_both([](Dialect d) { return select_task_logs_since(d, 10, "send", std::nullopt, "ns", 5); },
              head + "((" + since +
                  " AND (\"task_logs\".\"task_name\" = $2)) AND (\"task_logs\".\"namespace\" = $3))" + desc +
                  "$4",
              {SqlValue::int64(10), SqlValue::text("send"), SqlValue::text("ns"), SqlValue::int64(5)});
  // With every filter, the order is task, level, namespace, and then the limit as $5. A limit of 0
  // is still bound.
  expect_both([](Dialect d) { return select_task_logs_since(d, 10, "send", "error", "ns", 0); },
              head + "(((" + since +
                  " AND (\"task_logs\".\"task_name\" = $2)) AND (\"task_logs\".\"level\" = $3)) AND "
                  "(\"task_logs\".\"namespace\" = $4))" +
                  desc + "$5",
              {SqlValue::int64(10), SqlValue::text("send"), SqlValue::text("error"), SqlValue::text("ns"),
               SqlValue::int64(0)});
}

TEST(HistoryText, RetentionBatchesAndCounts) {
  // Each retention pair uses the same strict < predicate. The id select adds a LIMIT for batching,
  // and the count has none.
  expect_both([](Dialect d) { return select_job_errors_ids_failed_before(d, 70, 500); },
              "SELECT \"job_errors\".\"id\" FROM \"job_errors\" WHERE "
              "(\"job_errors\".\"failed_at\" < $1) LIMIT $2",
              {SqlValue::int64(70), SqlValue::int64(500)});
  expect_both([](Dialect d) { return count_job_errors_failed_before(d, 70); },
              "SELECT COUNT(*) FROM \"job_errors\" WHERE (\"job_errors\".\"failed_at\" < $1)",
              {SqlValue::int64(70)});
  expect_both([](Dialect d) { return select_task_metrics_ids_recorded_before(d, 70, 500); },
              "SELECT \"task_metrics\".\"id\" FROM \"task_metrics\" WHERE "
              "(\"task_metrics\".\"recorded_at\" < $1) LIMIT $2",
              {SqlValue::int64(70), SqlValue::int64(500)});
  expect_both([](Dialect d) { return count_task_metrics_recorded_before(d, 70); },
              "SELECT COUNT(*) FROM \"task_metrics\" WHERE "
              "(\"task_metrics\".\"recorded_at\" < $1)",
              {SqlValue::int64(70)});
  expect_both([](Dialect d) { return select_task_logs_ids_logged_before(d, 70, 500); },
              "SELECT \"task_logs\".\"id\" FROM \"task_logs\" WHERE "
              "(\"task_logs\".\"logged_at\" < $1) LIMIT $2",
              {SqlValue::int64(70), SqlValue::int64(500)});
  expect_both([](Dialect d) { return count_task_logs_logged_before(d, 70); },
              "SELECT COUNT(*) FROM \"task_logs\" WHERE (\"task_logs\".\"logged_at\" < $1)",
              {SqlValue::int64(70)});
}

// Every delete by an id list, as (builder, table, column): one array bind on
// PostgreSQL; on SQLite one bind per id (never cached) and "1=0" for none.
TEST(HistoryText, DeletesByIdLists) {
  using Build = sql::Statement (*)(Dialect, std::vector<std::string>);
  // One case pairs a builder with the table and column that its expected text must name.
  struct Case {
    Build build;
    const char* table;
    const char* column;
  };
  // All eight id-list deletes share a single text shape, so they are checked in one loop.
  const Case cases[] = {
      {&delete_job_errors_by_ids, "job_errors", "id"},
      {&delete_job_errors_by_job_ids, "job_errors", "job_id"},
      {&delete_task_metrics_by_ids, "task_metrics", "id"},
      {&delete_task_metrics_by_job_ids, "task_metrics", "job_id"},
      {&delete_task_logs_by_ids, "task_logs", "id"},
      {&delete_task_logs_by_job_ids, "task_logs", "job_id"},
      {&delete_replay_history_by_original_job_ids, "replay_history", "original_job_id"},
      {&delete_archived_jobs_by_ids, "archived_jobs", "id"},
  };
  for (const Case& c : cases) {
    // Failures report which table.column case broke.
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    const std::string t = c.table;
    const std::string col = c.column;
    expect_statement(c.build(Dialect::Postgres, {"a", "b"}),
                     "DELETE FROM \"" + t + "\" WHERE (\"" + t + "\".\"" + col + "\" = ANY($1))",
                     {SqlValue::text_array({"a", "b"})});
    expect_statement(c.build(Dialect::Sqlite, {"a", "b"}),
                     "DELETE FROM `" + t + "` WHERE (`" + t + "`.`" + col + "` IN (?, ?))",
                     {SqlValue::text("a"), SqlValue::text("b")}, /*cacheable=*/false);
    // An empty list on SQLite becomes a 1=0 predicate with no binds.
    expect_statement(c.build(Dialect::Sqlite, {}), "DELETE FROM `" + t + "` WHERE (1=0)", {});
  }
}

TEST(HistoryText, RunningJobOfTheCallersNamespace) {
  // The full 25-column jobs projection, in the order the row decoder reads it.
  const std::string head =
      "SELECT " +
      qualified_list("jobs",
                     {"id",          "queue",         "task_name",    "payload",    "status",
                      "priority",    "created_at",    "scheduled_at", "started_at", "completed_at",
                      "retry_count", "max_retries",   "result",       "error",      "timeout_ms",
                      "unique_key",  "progress",      "metadata",     "notes",      "cancel_requested",
                      "expires_at",  "result_ttl_ms", "namespace",    "has_deps",   "debounce_key"}) +
      " FROM \"jobs\" WHERE ";
  // Id, status and namespace are ANDed left to right. Running binds as int32 1, and the LIMIT of 1
  // binds fourth.
  expect_both([](Dialect d) { return select_jobs_row_by_id_status(d, "j", JobStatus::Running, "ns"); },
              head +
                  "(((\"jobs\".\"id\" = $1) AND (\"jobs\".\"status\" = $2)) AND "
                  "(\"jobs\".\"namespace\" = $3)) LIMIT $4",
              {SqlValue::text("j"), SqlValue::int32(1), SqlValue::text("ns"), SqlValue::int64(1)});
}

}  // namespace
}  // namespace tarvel::statements
