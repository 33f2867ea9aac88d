// The statements that write `job_errors` (history_tables.h describes the
// table; the read of a job's errors is in job_control_statements.h).
//
// Builders are pure and may run on any thread; the texts are a contract
// (golden tests pin them in both dialects).
#pragma once

#include <tuple>

#include "model/job.h"
#include "storage/schema/history_tables.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// A JobError as its job_errors row holds it: the five columns in table
// order, each the field of the same name.
inline constexpr auto kJobErrorRow = sql::row_columns<JobError>(
    std::tuple{sql::field(sql::job_errors.id, &JobError::id),
               sql::field(sql::job_errors.job_id, &JobError::job_id),
               sql::field(sql::job_errors.attempt, &JobError::attempt),
               sql::field(sql::job_errors.error, &JobError::error),
               sql::field(sql::job_errors.failed_at, &JobError::failed_at)});

// One failed attempt:
// INSERT INTO "job_errors" ("id", "job_id", "attempt", "error", "failed_at")
//   VALUES ($1, $2, $3, $4, $5)
// Every value is always bound (attempt int4, failed_at int8).
sql::Statement insert_job_errors(sql::Dialect d, const JobError& error);

}  // namespace tarvel::statements
