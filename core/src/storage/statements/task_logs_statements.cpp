#include "storage/statements/task_logs_statements.h"

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::task_logs;

sql::Statement insert_task_logs(sql::Dialect d, const TaskLogRow& r) {
  return sql::insert_row(d, task_logs, task_logs.all, sql::insert_values(TaskLogRow::columns(), r));
}

}  // namespace tarvel::statements
