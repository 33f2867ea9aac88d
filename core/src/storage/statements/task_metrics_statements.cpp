#include "storage/statements/task_metrics_statements.h"

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::task_metrics;

sql::Statement insert_task_metrics(sql::Dialect d, const TaskMetricRow& r) {
  return sql::insert_row(d, task_metrics, task_metrics.all,
                         sql::insert_values(TaskMetricRow::columns(), r));
}

}  // namespace tarvel::statements
