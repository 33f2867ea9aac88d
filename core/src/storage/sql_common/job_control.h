// Job control on the SQL stores, written once for SQLite and PostgreSQL:
// cancelling pending jobs (one, every one of a task, every one of a queue),
// asking a running job to cancel itself, putting a stuck running job back to
// pending, recording progress, reading a job's dependency edges and error
// history, and writing and reading the replay history.
//
// Live jobs (Pending, Running) are in `jobs`; a job that reaches a final
// state leaves it for `archived_jobs` in the same transaction. So every
// operation here that reads `jobs` treats a finished job as one it does not
// find: cancel, requeue and the cancel request answer false, progress fails
// with job_not_found.
//
// Namespaces. Where an operation takes one, it restricts the operation to
// jobs of exactly that namespace (a job without a namespace never matches a
// given one); without one, jobs of every namespace match. Revoke, purge,
// requeue and the replay history take none.
//
// Cancellation never leaves a job waiting on a dependency that will not
// complete: cancelling one job, revoking a task and purging a queue each
// cancel the pending jobs that wait on the cancelled ones, at every depth,
// with the error "dependency cancelled: <id of the cancelled job>"
// (dependency_cascade.h). The cascade runs after the cancellation commits;
// its failure is thrown although the cancellation itself stays committed.
//
// Concurrency. A cancellation reads the pending job and archives it in one
// write transaction. On SQLite the write lock taken at BEGIN keeps a
// dispatch out in between; on PostgreSQL the read locks the row (revoke and
// purge pass over rows a dispatch holds and fill their batch from the
// others), so a job a dispatch claims meanwhile is never archived as
// cancelled while it starts running. Revoke and purge commit batch by
// batch; jobs enqueued meanwhile may be taken by a later batch.
//
// Errors, as QueueError: pool (no connection), storage (a failed statement;
// a transaction is rolled back first), job_not_found (progress only),
// unavailable "progress must be between 0 and 100" (its whole text).
//
// Thread safety: every function may be called from any thread; each call
// holds its own pooled connections, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/bytes.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/replay_history.h"
#include "storage/ops/job_control.h"
#include "storage/sql/connection.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// Cancels a pending job: Cancelled, completed_at = now, every other field
// (error included) as it was, moved to the archive with its steps and claim
// removed; then its pending dependents (see above), restricted to the same
// namespace argument. False, with nothing written, when no pending job has
// the id (missing, running, finished) or the given namespace is not the
// job's.
bool sql_cancel_job(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope, int64_t now);

// Puts a running job back to Pending, due at `now`, with started_at,
// completed_at and error cleared and its cancellation request withdrawn,
// retry_count unchanged; its execution claim is released so the next
// dispatch can claim it. False when no running job has the id.
bool sql_requeue_job(const SqlStore& store, std::string_view job_id, int64_t now);

// Sets the cancellation request of a running job. False (nothing changes)
// for a job that is not running or not of the given namespace.
bool sql_request_cancel(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope);

// Whether a live job of the given namespace has its cancellation requested;
// false for a missing or finished job.
bool sql_is_cancel_requested(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope);

// Records a live job's progress (any status). A progress outside 0..100
// fails before any storage access (check_progress_range); no live job of
// the id (and namespace): job_not_found(id).
void sql_update_progress(const SqlStore& store, std::string_view job_id, int64_t progress,
                         const NamespaceScope& scope);

// The ids a job waits for / the ids of the jobs waiting for it (one level),
// in the order the database returns them; a job's failed attempts, oldest
// attempt first. Edges and errors outlive the job's archive move. With a
// namespace, a job (live or archived) of another namespace, or no job at
// all, gives the empty list; without one, an id no job has simply has no
// rows.
std::vector<std::string> sql_get_dependencies(const SqlStore& store, std::string_view job_id,
                                              const NamespaceScope& scope);
std::vector<std::string> sql_get_dependents(const SqlStore& store, std::string_view job_id,
                                            const NamespaceScope& scope);
std::vector<JobError> sql_get_job_errors(const SqlStore& store, std::string_view job_id,
                                         const NamespaceScope& scope);

// Cancels every pending job of a task / of a queue, whatever its namespace,
// in transactions of at most kCancelBatch jobs, with the error "revoked" /
// "purged"; running jobs go on. Returns how many jobs the batches
// cancelled. After the batches, the pending dependents of every cancelled
// job are cancelled by one cascade (not counted). A failing batch is rolled
// back and its error thrown once the cascade of the batches committed
// before it has run.
uint64_t sql_revoke_task(const SqlStore& store, std::string_view task_name, int64_t now);
uint64_t sql_purge_queue(const SqlStore& store, std::string_view queue, int64_t now);

// The cancel-and-archive step of a bulk cancellation, inside the caller's
// write transaction on `conn`: each job, in list order, becomes Cancelled
// with completed_at = now and error = reason, and moves to the archive.
// The first failure is thrown (the caller rolls back). Returns jobs.size().
// It does not cascade: the caller runs sql_cascade_dependents_of over the
// ids once its transaction has committed.
uint64_t sql_cancel_and_archive_jobs(sql::SqlConnection& conn, std::vector<Job> jobs, int64_t now,
                                     std::string_view reason);

// Records one replay of `original_job_id` as the job `replay_job_id`, with a
// new id and replayed_at = now; an absent result or error is not written.
void sql_record_replay_history(const SqlStore& store, std::string_view original_job_id,
                               std::string_view replay_job_id, const std::optional<Bytes>& original_result,
                               const std::optional<Bytes>& replay_result,
                               const std::optional<std::string>& original_error,
                               const std::optional<std::string>& replay_error, int64_t now);

// The replays of a job, newest first (ties by id, newest first); empty
// when it has none.
std::vector<ReplayHistoryEntry> sql_get_replay_history(const SqlStore& store,
                                                       std::string_view original_job_id);

}  // namespace tarvel
