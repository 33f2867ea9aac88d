#include "storage/statements/task_logs_statements.h"

#include <utility>

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::task_logs;

sql::Statement insert_task_logs(sql::Dialect d, const TaskLogRow& r) {
  sql::InsertRow row;
  row.set(task_logs.id, r.id)
      .set(task_logs.job_id, r.job_id)
      .set(task_logs.task_name, r.task_name)
      .set(task_logs.level, r.level)
      .set(task_logs.message, r.message)
      .set_opt(task_logs.extra, r.extra)
      .set(task_logs.logged_at, r.logged_at)
      .set_opt(task_logs.namespace_, r.namespace_);
  return sql::Insert(task_logs).row(std::move(row)).build(d);
}

}  // namespace tarvel::statements
