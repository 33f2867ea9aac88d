#include "storage/statements/job_errors_statements.h"

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::job_errors;

sql::Statement insert_job_errors(sql::Dialect d, const JobError& e) {
  return sql::insert_row(d, job_errors, job_errors.all, sql::insert_values(kJobErrorRow.fields, e));
}

}  // namespace tarvel::statements
