#include "storage/statements/job_steps_statements.h"

#include "storage/sql/builder.h"

namespace tarvel::statements {

sql::Statement delete_job_steps_by_job_id(sql::Dialect d, std::string_view job_id) {
  return sql::Delete(sql::job_steps).where(sql::col(sql::job_steps.job_id) == job_id).build(d);
}

}  // namespace tarvel::statements
