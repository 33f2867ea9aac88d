// Moving finished jobs from `jobs` into `archived_jobs`, on both SQL stores:
// the single-job move every final transition runs in its own transaction,
// the SQL stores' side of JobControlOps::archive_old_jobs
// (storage/ops/job_control.h), and the removal of archived jobs for good
// that the purges run.
//
// Invariant after either move: the job has exactly one archived_jobs row
// and no jobs, job_steps or execution_claims row; its job_dependencies and
// job_errors rows stay. The archive keeps the first 23 columns of the job
// (it has no has_deps, topic, subscription_name or debounce_key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/job.h"
#include "storage/ops/job_control.h"
#include "storage/sql/connection.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// Moves one job, as its final transition left it (status, completed_at,
// result or error set), inside the caller's transaction on `conn`: the
// archived row, then the deletes of its jobs, job_steps and execution_claims
// rows. An id already archived fails the insert (a storage error) and the
// caller's transaction must roll back. The four statements are held back
// where the connection can (execute_deferred): the error of a failing one
// may surface from the caller's next statement or its COMMIT.
void sql_archive_job(sql::SqlConnection& conn, const Job& job);

// Moves several jobs as sql_archive_job moves each, inside the caller's
// transaction: each of the four statements for every job, in the order
// given, before the next statement. The ids must be distinct. Any failure
// leaves the caller's transaction to roll back, as sql_archive_job's does.
// On SQLite, for two jobs or more, the job_steps deletes run only when the
// table holds a row (one read): with the write lock held, they would
// otherwise delete nothing.
void sql_archive_jobs(sql::SqlConnection& conn, std::span<const Job> jobs);

// JobControlOps::archive_old_jobs, in one transaction of four statements:
// the copy into archived_jobs (its row count is the answer), then the
// deletes of the finished jobs' job_steps, execution_claims and jobs rows.
//
// On PostgreSQL the copy and the removals see one snapshot (REPEATABLE
// READ), so no job that becomes finished while the sweep runs is removed
// without its copy; a serialization failure runs the sweep again, up to
// kArchiveAttempts times in all. On SQLite the write lock taken by the
// first statement gives the same guarantee.
inline constexpr int kArchiveAttempts = 5;
uint64_t sql_archive_old_jobs(const SqlStore& store, int64_t cutoff);

// Most ids one statement over a job's history rows binds while archived jobs
// are removed; the dependency edges bind each chunk twice.
inline constexpr size_t kArchivedCascadeChunk = 450;

// Removes archived jobs for good, inside the caller's transaction on
// `conn`: first, chunk by chunk, their dependency edges (either end) and
// their replays; then, only `with_history`, chunk by chunk, their error
// rows, task logs and task metrics; last the archived rows themselves in one
// statement. Returns how many archived rows went; an empty list runs
// nothing. The first failure is thrown (the caller rolls back). Callers pass
// one purge batch (at most 500 ids) at a time. The host's purge of complete
// jobs takes their history along; the retention sweeps leave it to the
// history tables' own windows.
int64_t sql_delete_archived_jobs(sql::SqlConnection& conn, const std::vector<std::string>& ids,
                                 bool with_history);

}  // namespace tarvel
