/*
 * Builds the task_metrics statements: the insert of one measured run, a scoped read since a time,
 * and the id-batch, count and delete statements of retention.
 */
#include "storage/statements/task_metrics_statements.h"

#include <utility>

#include "storage/sql/builder.h"
#include "storage/sql/shape_memo.h"
#include "storage/statements/namespace_conditions.h"

namespace tarvel::statements {

using sql::col;
using sql::task_metrics;

sql::Statement insert_task_metrics(sql::Dialect d, const TaskMetricRow& r) {
  // Being a function-local static, this one ShapeMemo outlives each call. Every
  // insert_task_metrics call, in either dialect, passes the same memo to insert_record.
  static sql::ShapeMemo memo;
  return sql::insert_record(memo, d, task_metrics, task_metrics.all, sql::RowLayout<TaskMetricRow>::columns(), r);
}

sql::Statement select_task_metrics_since(sql::Dialect d, int64_t since,
                                         const std::optional<std::string>& task_name,
                                         const NamespaceScope& scope) {
  sql::Select s;
  s.columns(task_metrics.all).from(task_metrics).where(col(task_metrics.recorded_at) >= since);
  if (task_name) s.and_where(col(task_metrics.task_name) == *task_name);
  // Conditions go in the order since, task, namespace, which fixes the bind numbers. A caller
  // without a namespace gets every namespace's rows.
  if (auto c = admitted_by(task_metrics.namespace_, scope)) s.and_where(*c);
  return s.order_by(sql::desc(task_metrics.recorded_at)).build(d);
}

// There is no namespace test and no ORDER BY: a batch holds up to `limit` expired ids from any
// namespace, in the order the engine yields them.
sql::Statement select_task_metrics_ids_recorded_before(sql::Dialect d, int64_t cutoff, int64_t limit) {
  return sql::Select()
      .column(task_metrics.id)
      .from(task_metrics)
      .where(col(task_metrics.recorded_at) < cutoff)
      .limit(limit)
      .build(d);
}

sql::Statement count_task_metrics_recorded_before(sql::Dialect d, int64_t cutoff) {
  return sql::Select()
      .column(sql::count_star())
      .from(task_metrics)
      .where(col(task_metrics.recorded_at) < cutoff)
      .build(d);
}

sql::Statement delete_task_metrics_by_ids(sql::Dialect d, std::vector<std::string> ids) {
  return sql::Delete(task_metrics).where(sql::in_list(task_metrics.id, std::move(ids))).build(d);
}

sql::Statement delete_task_metrics_by_job_ids(sql::Dialect d, std::vector<std::string> job_ids) {
  return sql::Delete(task_metrics).where(sql::in_list(task_metrics.job_id, std::move(job_ids))).build(d);
}

}  // namespace tarvel::statements
