#include "storage/statements/periodic_tasks_statements.h"

#include "storage/schema/periodic_tasks_table.h"
#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::periodic_tasks;

sql::Statement delete_periodic_tasks_by_name(sql::Dialect d, std::string_view name) {
  return sql::Delete(periodic_tasks).where(sql::col(periodic_tasks.name) == name).build(d);
}

}  // namespace tarvel::statements
