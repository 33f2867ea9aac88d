/*
 * Builds the task_logs statements: the insert of one line, two reads for display, and the
 * id-batch, count and delete statements of retention. The reads append conditions with and_where
 * in a fixed order, which fixes the bind numbering. The retention statements carry no namespace
 * test.
 */
#include "storage/statements/task_logs_statements.h"

#include <utility>

#include "storage/sql/builder.h"
#include "storage/statements/namespace_conditions.h"

namespace tarvel::statements {

using sql::col;
using sql::task_logs;

sql::Statement insert_task_logs(sql::Dialect d, const TaskLogRow& r) {
  // Both the column list and the values come in table order from RowLayout<TaskLogRow>, so the two
  // line up.
  return sql::insert_row(d, task_logs, task_logs.all, sql::insert_values(sql::RowLayout<TaskLogRow>::columns(), r));
}

sql::Statement select_task_logs_of_job(sql::Dialect d, std::string_view job_id, const NamespaceScope& scope) {
  sql::Select s;
  s.columns(task_logs.all).from(task_logs).where(col(task_logs.job_id) == job_id);
  // This is the broad reading, not owned_by: a caller with a namespace sees only its own lines,
  // and one without sees every line.
  if (auto c = admitted_by(task_logs.namespace_, scope)) s.and_where(*c);
  return s.order_by(sql::asc(task_logs.logged_at)).build(d);
}

sql::Statement select_task_logs_since(sql::Dialect d, int64_t since,
                                      const std::optional<std::string>& task_name,
                                      const std::optional<std::string>& level, const NamespaceScope& scope,
                                      int64_t limit) {
  sql::Select s;
  s.columns(task_logs.all).from(task_logs).where(col(task_logs.logged_at) >= since);
  if (task_name) s.and_where(col(task_logs.task_name) == *task_name);
  if (level) s.and_where(col(task_logs.level) == *level);
  if (auto c = admitted_by(task_logs.namespace_, scope)) s.and_where(*c);
  // Ordering newest first before LIMIT keeps the most recent rows; a limit of 100 over 250 matches
  // returns the 100 latest.
  return s.order_by(sql::desc(task_logs.logged_at)).limit(limit).build(d);
}

sql::Statement select_task_logs_ids_logged_before(sql::Dialect d, int64_t cutoff, int64_t limit) {
  return sql::Select()
      .column(task_logs.id)
      .from(task_logs)
      .where(col(task_logs.logged_at) < cutoff)
      .limit(limit)
      .build(d);
}

sql::Statement count_task_logs_logged_before(sql::Dialect d, int64_t cutoff) {
  return sql::Select()
      .column(sql::count_star())
      .from(task_logs)
      .where(col(task_logs.logged_at) < cutoff)
      .build(d);
}

sql::Statement delete_task_logs_by_ids(sql::Dialect d, std::vector<std::string> ids) {
  return sql::Delete(task_logs).where(sql::in_list(task_logs.id, std::move(ids))).build(d);
}

sql::Statement delete_task_logs_by_job_ids(sql::Dialect d, std::vector<std::string> job_ids) {
  return sql::Delete(task_logs).where(sql::in_list(task_logs.job_id, std::move(job_ids))).build(d);
}

}  // namespace tarvel::statements
