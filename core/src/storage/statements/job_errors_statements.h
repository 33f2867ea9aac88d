// The statements that write `job_errors` (history_tables.h describes the
// table; the read of a job's errors is in job_control_statements.h).
//
// Builders are pure and may run on any thread; the texts are a contract
// (golden tests pin them in both dialects).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "model/job.h"
#include "storage/schema/history_tables.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// A JobError as its job_errors row holds it: the five columns in table
// order, each the field of the same name.
inline constexpr auto kJobErrorRow = sql::row_columns<JobError>(std::tuple{
    sql::field(sql::job_errors.id, &JobError::id), sql::field(sql::job_errors.job_id, &JobError::job_id),
    sql::field(sql::job_errors.attempt, &JobError::attempt),
    sql::field(sql::job_errors.error, &JobError::error),
    sql::field(sql::job_errors.failed_at, &JobError::failed_at)});

// One failed attempt:
// INSERT INTO "job_errors" ("id", "job_id", "attempt", "error", "failed_at")
//   VALUES ($1, $2, $3, $4, $5)
// Every value is always bound (attempt int4, failed_at int8).
sql::Statement insert_job_errors(sql::Dialect d, const JobError& error);

// ---- retention -------------------------------------------------------------------
//
// An error row is removed once failed_at lies strictly before the cut-off of
// the job-errors window; the row stamped exactly at the cut-off stays.

// One purge batch: SELECT "job_errors"."id" FROM "job_errors"
//   WHERE ("job_errors"."failed_at" < $1) LIMIT $2. Rows: one text each.
sql::Statement select_job_errors_ids_failed_before(sql::Dialect d, int64_t cutoff, int64_t limit);

// The retention preview: SELECT COUNT(*) FROM "job_errors"
//   WHERE ("job_errors"."failed_at" < $1)
sql::Statement count_job_errors_failed_before(sql::Dialect d, int64_t cutoff);

// The removal of error rows by their ids (a purge batch) and of every row of
// the listed jobs (the purge of archived jobs):
// DELETE FROM "job_errors" WHERE ("job_errors"."id" = ANY($1))
// DELETE FROM "job_errors" WHERE ("job_errors"."job_id" = ANY($1))
// SQLite writes IN (?, ...), "1=0" for no ids.
sql::Statement delete_job_errors_by_ids(sql::Dialect d, std::vector<std::string> ids);
sql::Statement delete_job_errors_by_job_ids(sql::Dialect d, std::vector<std::string> job_ids);

}  // namespace tarvel::statements
