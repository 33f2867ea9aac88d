#include "storage/statements/task_logs_statements.h"

#include <utility>

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::task_logs;

sql::Statement insert_task_logs(sql::Dialect d, const TaskLogRow& r) {
  return sql::insert_row(d, task_logs, task_logs.all, sql::insert_values(TaskLogRow::columns(), r));
}

sql::Statement delete_task_logs_by_ids(sql::Dialect d, std::vector<std::string> ids) {
  return sql::Delete(task_logs).where(sql::in_list(task_logs.id, std::move(ids))).build(d);
}

sql::Statement delete_task_logs_by_job_ids(sql::Dialect d, std::vector<std::string> job_ids) {
  return sql::Delete(task_logs).where(sql::in_list(task_logs.job_id, std::move(job_ids))).build(d);
}

}  // namespace tarvel::statements
