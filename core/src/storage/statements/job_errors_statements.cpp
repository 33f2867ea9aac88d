#include "storage/statements/job_errors_statements.h"

#include <utility>

#include "storage/sql/builder.h"
#include "storage/schema/history_tables.h"

namespace tarvel::statements {

using sql::job_errors;

sql::Statement insert_job_errors(sql::Dialect d, const JobError& e) {
  sql::InsertRow row;
  row.set(job_errors.id, e.id)
      .set(job_errors.job_id, e.job_id)
      .set(job_errors.attempt, e.attempt)
      .set(job_errors.error, e.error)
      .set(job_errors.failed_at, e.failed_at);
  return sql::Insert(job_errors).row(std::move(row)).build(d);
}

}  // namespace tarvel::statements
