#include "storage/statements/task_metrics_statements.h"

#include <utility>

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::task_metrics;

sql::Statement insert_task_metrics(sql::Dialect d, const TaskMetricRow& r) {
  sql::InsertRow row;
  row.set(task_metrics.id, r.id)
      .set(task_metrics.task_name, r.task_name)
      .set(task_metrics.job_id, r.job_id)
      .set(task_metrics.wall_time_ns, r.wall_time_ns)
      .set(task_metrics.memory_bytes, r.memory_bytes)
      .set(task_metrics.succeeded, r.succeeded)
      .set(task_metrics.recorded_at, r.recorded_at)
      .set_opt(task_metrics.namespace_, r.namespace_);
  return sql::Insert(task_metrics).row(std::move(row)).build(d);
}

}  // namespace tarvel::statements
