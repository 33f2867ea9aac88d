#include "storage/statements/job_steps_statements.h"

#include "storage/sql/builder.h"

namespace tarvel::statements {

// Invariant: a recorded step is read from the whole row.
static_assert(sql::columns_of(kStepRecordRow) == sql::JobStepsTable::all);

sql::Statement insert_job_steps(sql::Dialect d, const JobStepRow& r) {
  return sql::insert_row(d, sql::job_steps, sql::job_steps.all,
                         sql::insert_values(JobStepRow::columns(), r));
}

sql::Statement delete_job_steps_by_job_id(sql::Dialect d, std::string_view job_id) {
  return sql::Delete(sql::job_steps).where(sql::col(sql::job_steps.job_id) == job_id).build(d);
}

}  // namespace tarvel::statements
