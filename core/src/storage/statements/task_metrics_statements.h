// Statements over the `task_metrics` table (its columns: storage/schema/).
//
// One row per measured task run [id]: the run's wall time in nanoseconds,
// the memory it used in bytes, whether it succeeded, and when it was
// recorded (Unix milliseconds). namespace NULL is the unnamed namespace.
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/records.h"
#include "model/namespace_scope.h"
#include "storage/schema/task_metrics_table.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

// TaskMetricRow (model/records.h) is read and written in the column order of its table.
template <>
struct RowLayout<TaskMetricRow> {
  static constexpr auto columns() {
    using R = TaskMetricRow;
    using T = sql::TaskMetricsTable;
    return std::tuple{sql::field(T::id, &R::id),
                      sql::field(T::task_name, &R::task_name),
                      sql::field(T::job_id, &R::job_id),
                      sql::field(T::wall_time_ns, &R::wall_time_ns),
                      sql::field(T::memory_bytes, &R::memory_bytes),
                      sql::field(T::succeeded, &R::succeeded),
                      sql::field(T::recorded_at, &R::recorded_at),
                      sql::field(T::namespace_, &R::namespace_)};
  }
};

}  // namespace tarvel::sql

namespace tarvel::statements {

// One measured run:
// INSERT INTO "task_metrics" ("id", "task_name", "job_id", "wall_time_ns",
//   "memory_bytes", "succeeded", "recorded_at", "namespace")
//   VALUES ($1, ..., $8)
// succeeded binds as a boolean; an absent namespace is DEFAULT on
// PostgreSQL and left out with its column on SQLite.
sql::Statement insert_task_metrics(sql::Dialect d, const TaskMetricRow& row);

// The metrics recorded at or after `since`, newest first (rows of one
// instant in no particular order), no limit:
// SELECT (the 8 columns) FROM "task_metrics" WHERE
//   ((("task_metrics"."recorded_at" >= $1) AND ("task_metrics"."task_name"
//   = $2)) AND ("task_metrics"."namespace" = $3))
//   ORDER BY "task_metrics"."recorded_at" DESC
// The task and namespace conditions only when given, in that order; without
// a namespace rows of every namespace come back, those written without one
// included. Rows: TaskMetricRow.
sql::Statement select_task_metrics_since(sql::Dialect d, int64_t since,
                                         const std::optional<std::string>& task_name,
                                         const NamespaceScope& scope);

// ---- retention -------------------------------------------------------------------
//
// A metric row is removed once recorded_at lies strictly before the cut-off
// of the task-metrics window.

// One purge batch: SELECT "task_metrics"."id" FROM "task_metrics"
//   WHERE ("task_metrics"."recorded_at" < $1) LIMIT $2. Rows: one text each.
sql::Statement select_task_metrics_ids_recorded_before(sql::Dialect d, int64_t cutoff, int64_t limit);

// The retention preview: SELECT COUNT(*) FROM "task_metrics"
//   WHERE ("task_metrics"."recorded_at" < $1)
sql::Statement count_task_metrics_recorded_before(sql::Dialect d, int64_t cutoff);

// The removal of metric rows by their ids (a purge batch) and of every row
// of the listed jobs (the purge of archived jobs):
// DELETE FROM "task_metrics" WHERE ("task_metrics"."id" = ANY($1))
// DELETE FROM "task_metrics" WHERE ("task_metrics"."job_id" = ANY($1))
// SQLite writes IN (?, ...), "1=0" for no ids.
sql::Statement delete_task_metrics_by_ids(sql::Dialect d, std::vector<std::string> ids);
sql::Statement delete_task_metrics_by_job_ids(sql::Dialect d, std::vector<std::string> job_ids);

}  // namespace tarvel::statements
