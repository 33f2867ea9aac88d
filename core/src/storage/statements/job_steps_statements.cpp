#include "storage/statements/job_steps_statements.h"

#include <utility>

#include "storage/sql/builder.h"

namespace tarvel::statements {

sql::Statement insert_job_steps(sql::Dialect d, const JobStepRow& r) {
  using sql::job_steps;
  sql::InsertRow row;
  row.set(job_steps.id, r.id)
      .set(job_steps.job_id, r.job_id)
      .set_opt(job_steps.namespace_, r.namespace_)
      .set(job_steps.step_key, r.step_key)
      .set(job_steps.seq, r.seq)
      .set(job_steps.kind, r.kind)
      .set_opt(job_steps.result, r.result)
      .set(job_steps.result_len, r.result_len)
      .set_opt(job_steps.wake_at, r.wake_at)
      .set(job_steps.created_at, r.created_at);
  return sql::Insert(job_steps).row(std::move(row)).build(d);
}

sql::Statement delete_job_steps_by_job_id(sql::Dialect d, std::string_view job_id) {
  return sql::Delete(sql::job_steps).where(sql::col(sql::job_steps.job_id) == job_id).build(d);
}

}  // namespace tarvel::statements
