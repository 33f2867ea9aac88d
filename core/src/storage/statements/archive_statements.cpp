/*
 * Builds the statements for the bulk move of finished jobs, SQLite and PostgreSQL alike. Every
 * statement reuses one WHERE condition on status and completed_at with a single int64 cutoff bound
 * in the first position. Run with the same cutoff, the copy, the two child deletes and the jobs
 * delete therefore select the same jobs. The status codes are formatted from JobStatus into the
 * text rather than bound. Beyond the placeholder, only the copy differs by dialect.
 */
#include "storage/statements/archive_statements.h"

#include <fmt/format.h>

#include "model/job.h"
#include "storage/sql/builder.h"

namespace tarvel::statements {

namespace {

// The same list serves as the INSERT target and the SELECT source, so each archived_jobs column
// takes the jobs column of the same name.
constexpr std::string_view kArchivedColumns =
    "id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, "
    "completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, "
    "metadata, notes, cancel_requested, expires_at, result_ttl_ms, namespace";

// The placeholder of the one bind: "$1" or "?1".
std::string_view cutoff_placeholder(sql::Dialect d) {
  return d == sql::Dialect::Postgres ? "$1" : "?1";
}

// The condition every bulk statement shares.
std::string finished_before(sql::Dialect d) {
  // The comparison is strict, so a job completed exactly at the cutoff stays, and rows with a NULL
  // completed_at are excluded.
  return fmt::format("status IN ({}) AND completed_at IS NOT NULL AND completed_at < {}",
                     finished_status_list(), cutoff_placeholder(d));
}

sql::Statement with_cutoff(std::string text, int64_t cutoff) {
  // The cutoff is the only bind, matching the one placeholder in the text.
  return sql::raw(std::move(text), {sql::SqlValue::int64(cutoff)});
}

}  // namespace

std::string finished_status_list() {
  return fmt::format("{}, {}, {}", static_cast<int32_t>(JobStatus::Complete),
                     static_cast<int32_t>(JobStatus::Dead), static_cast<int32_t>(JobStatus::Cancelled));
}

sql::Statement insert_archived_jobs_finished_before(sql::Dialect d, int64_t cutoff) {
  // Both forms skip a row whose id already has a conflicting archived row, so a copy rerun over
  // jobs already archived does not fail.
  if (d == sql::Dialect::Postgres) {
    return with_cutoff(fmt::format("INSERT INTO archived_jobs ({0}) SELECT {0} FROM jobs WHERE {1} "
                                   "ON CONFLICT (id) DO NOTHING",
                                   kArchivedColumns, finished_before(d)),
                       cutoff);
  }
  return with_cutoff(fmt::format("INSERT OR IGNORE INTO archived_jobs ({0}) SELECT {0} FROM jobs WHERE {1}",
                                 kArchivedColumns, finished_before(d)),
                     cutoff);
}

// The jobs are found through the jobs table, so this must run before delete_jobs_finished_before;
// afterwards the subquery would find nothing.
sql::Statement delete_job_steps_of_finished_before(sql::Dialect d, int64_t cutoff) {
  return with_cutoff(
      fmt::format("DELETE FROM job_steps WHERE job_id IN (SELECT id FROM jobs WHERE {})", finished_before(d)),
      cutoff);
}

sql::Statement delete_execution_claims_of_finished_before(sql::Dialect d, int64_t cutoff) {
  return with_cutoff(
      fmt::format("DELETE FROM execution_claims WHERE job_id IN (SELECT id FROM jobs WHERE {})",
                  finished_before(d)),
      cutoff);
}

sql::Statement delete_jobs_finished_before(sql::Dialect d, int64_t cutoff) {
  return with_cutoff(fmt::format("DELETE FROM jobs WHERE {}", finished_before(d)), cutoff);
}

}  // namespace tarvel::statements
