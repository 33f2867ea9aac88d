// The statements that move finished jobs out of `jobs`.
//
// The single-job move (inside the transaction of the operation that
// finishes the job) inserts the archived row (archived_jobs_statements.h),
// then deletes, in this order, the jobs row (jobs_statements.h), the job's
// durable steps (job_steps_statements.h) and its execution claim
// (execution_claims_statements.h).
//
// The bulk move of every finished job (status Complete 2, Dead 4 or
// Cancelled 5) whose completed_at is set and strictly below a cutoff runs
// hand-written statements, one bind each (the cutoff, int8), with the status
// list written into the text as "2, 4, 5":
//
//   copy    INSERT INTO archived_jobs (23 columns) SELECT (the same) FROM jobs
//           WHERE status IN (2, 4, 5) AND completed_at IS NOT NULL
//           AND completed_at < $1 ON CONFLICT (id) DO NOTHING
//           (SQLite: INSERT OR IGNORE INTO ... < ?1)
//   steps   DELETE FROM job_steps WHERE job_id IN (SELECT id FROM jobs WHERE
//           <the same condition>)
//   claims  the same over execution_claims
//   remove  DELETE FROM jobs WHERE <the same condition>
//
// A job already archived is skipped by the copy and still removed. Steps and
// claims go before the jobs rows they are found through, so a moved job
// leaves nothing behind, as with the single-job move.
#pragma once

#include <cstdint>
#include <string>

#include "storage/sql/statement.h"

namespace tarvel::statements {

// "2, 4, 5": the codes of Complete, Dead and Cancelled, in that order.
std::string finished_status_list();

sql::Statement insert_archived_jobs_finished_before(sql::Dialect d, int64_t cutoff);
sql::Statement delete_job_steps_of_finished_before(sql::Dialect d, int64_t cutoff);
sql::Statement delete_execution_claims_of_finished_before(sql::Dialect d, int64_t cutoff);
sql::Statement delete_jobs_finished_before(sql::Dialect d, int64_t cutoff);

}  // namespace tarvel::statements
