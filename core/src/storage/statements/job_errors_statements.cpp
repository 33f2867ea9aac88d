/*
 * Builds the job_errors statements with the shared SQL builder: the insert writes every column
 * from kJobErrorRow, and the retention purge selects a batch of ids or counts rows failed strictly
 * before a cut-off, then deletes them by id or by job.
 */
#include "storage/statements/job_errors_statements.h"

#include <utility>

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::job_errors;

sql::Statement insert_job_errors(sql::Dialect d, const JobError& e) {
  return sql::insert_row(d, job_errors, job_errors.all, sql::insert_values(kJobErrorRow.fields, e));
}

// Rows come back in no requested order, so a batch is any `limit` matching rows; repeating select
// then delete until none remain empties the window.
sql::Statement select_job_errors_ids_failed_before(sql::Dialect d, int64_t cutoff, int64_t limit) {
  return sql::Select()
      .column(job_errors.id)
      .from(job_errors)
      .where(col(job_errors.failed_at) < cutoff)
      .limit(limit)
      .build(d);
}

sql::Statement count_job_errors_failed_before(sql::Dialect d, int64_t cutoff) {
  return sql::Select()
      .column(sql::count_star())
      .from(job_errors)
      .where(col(job_errors.failed_at) < cutoff)
      .build(d);
}

// The list is moved into the IN/ANY condition; an empty list matches no row.
sql::Statement delete_job_errors_by_ids(sql::Dialect d, std::vector<std::string> ids) {
  return sql::Delete(job_errors).where(sql::in_list(job_errors.id, std::move(ids))).build(d);
}

sql::Statement delete_job_errors_by_job_ids(sql::Dialect d, std::vector<std::string> job_ids) {
  return sql::Delete(job_errors).where(sql::in_list(job_errors.job_id, std::move(job_ids))).build(d);
}

}  // namespace tarvel::statements
