// Statements over the `task_logs` table (its columns: storage/schema/).
//
// One row per log line a task wrote [id]: its job and task, the level text,
// the message, an optional extra text (JSON written by the host), and when
// it was logged (Unix milliseconds). namespace NULL is the unnamed namespace.
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/records.h"
#include "model/namespace_scope.h"
#include "storage/schema/task_logs_table.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

// TaskLogRow (model/records.h) is read and written in the column order of its table.
template <>
struct RowLayout<TaskLogRow> {
  static constexpr auto columns() {
    using R = TaskLogRow;
    using T = sql::TaskLogsTable;
    return std::tuple{sql::field(T::id, &R::id),
                      sql::field(T::job_id, &R::job_id),
                      sql::field(T::task_name, &R::task_name),
                      sql::field(T::level, &R::level),
                      sql::field(T::message, &R::message),
                      sql::field(T::extra, &R::extra),
                      sql::field(T::logged_at, &R::logged_at),
                      sql::field(T::namespace_, &R::namespace_)};
  }
};

}  // namespace tarvel::sql

namespace tarvel::statements {

// One log line:
// INSERT INTO "task_logs" ("id", "job_id", "task_name", "level", "message",
//   "extra", "logged_at", "namespace") VALUES ($1, ..., $8)
// An absent extra or namespace is DEFAULT on PostgreSQL and left out with
// its column on SQLite; the level is always bound (the column's default
// "info" is never relied on).
sql::Statement insert_task_logs(sql::Dialect d, const TaskLogRow& row);

// The lines of one job, oldest first (lines of one instant in no particular
// order), no limit:
// SELECT (the 8 columns) FROM "task_logs" WHERE (("task_logs"."job_id" = $1)
//   AND ("task_logs"."namespace" = $2)) ORDER BY "task_logs"."logged_at" ASC
// The namespace condition only for a caller with a namespace; without one
// the job's lines of every namespace come back. Rows: TaskLogRow.
sql::Statement select_task_logs_of_job(sql::Dialect d, std::string_view job_id, const NamespaceScope& scope);

// The lines logged at or after `since`, newest first, at most `limit`:
// SELECT (the 8 columns) FROM "task_logs" WHERE (((("task_logs"."logged_at"
//   >= $1) AND ("task_logs"."task_name" = $2)) AND ("task_logs"."level" =
//   $3)) AND ("task_logs"."namespace" = $4))
//   ORDER BY "task_logs"."logged_at" DESC LIMIT $5
// The task, level and namespace conditions only when given, in that order;
// the limit is bound last. Rows: TaskLogRow.
sql::Statement select_task_logs_since(sql::Dialect d, int64_t since,
                                      const std::optional<std::string>& task_name,
                                      const std::optional<std::string>& level, const NamespaceScope& scope,
                                      int64_t limit);

// ---- retention -------------------------------------------------------------------
// No namespace condition: retention reaches every namespace.

// One purge batch: SELECT "task_logs"."id" FROM "task_logs"
//   WHERE ("task_logs"."logged_at" < $1) LIMIT $2. Rows: one text each.
sql::Statement select_task_logs_ids_logged_before(sql::Dialect d, int64_t cutoff, int64_t limit);

// The retention preview: SELECT COUNT(*) FROM "task_logs"
//   WHERE ("task_logs"."logged_at" < $1)
sql::Statement count_task_logs_logged_before(sql::Dialect d, int64_t cutoff);

// The removal of log lines by their ids (the retention purge's batch) and of
// every line of the listed jobs (the purge of archived jobs):
// DELETE FROM "task_logs" WHERE ("task_logs"."id" = ANY($1))
// DELETE FROM "task_logs" WHERE ("task_logs"."job_id" = ANY($1))
// SQLite writes IN (?, ...), "1=0" for no ids.
sql::Statement delete_task_logs_by_ids(sql::Dialect d, std::vector<std::string> ids);
sql::Statement delete_task_logs_by_job_ids(sql::Dialect d, std::vector<std::string> job_ids);

}  // namespace tarvel::statements
