// The outcome of an attempt on the SQL stores, written once for SQLite and
// PostgreSQL: completion (one job, or a batch with its metrics), the error
// row of a failed attempt, a retry, the cancelled outcome, the result
// handler's fence query and task metrics. The dead-letter move is in
// dead_letter.h, the breaker records in breakers.h.
//
// Fencing. Every write that finishes an attempt takes the attempt it speaks
// for (AttemptClaim) and runs the claim check (claim_check.h) inside its own
// write transaction before writing anything. When the caller no longer
// holds the attempt the transaction writes nothing and the operation answers
// AttemptWrite::ClaimLost; one exception keeps its error: completing a job
// that is not Running (or not of the caller's namespace) throws
// job_not_found(id), "job not found: {id}".
//
// Transitions:
//   complete   Running -> Complete, completed_at = now, the result set (NULL
//              when none), error as it was; moved to the archive with its
//              steps and claim removed (sql_archive_job)
//   retry      Running -> Pending at retry_at, retry_count + 1, started_at,
//              completed_at and error cleared, the claim released; the last
//              error stays readable in job_errors
//   cancelled  Running -> Cancelled, completed_at = now, error "cancelled by
//              request", archived; then its pending dependents are cancelled
//              with "dependency cancelled: <id>" (dependency_cascade.h)
//
// Errors, as QueueError: pool (no connection), storage (a failed statement;
// the transaction is rolled back first), job_not_found (completion only).
//
// Thread safety: every function may be called from any thread; each call
// holds its own pooled connections, one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/bytes.h"
#include "model/namespace_scope.h"
#include "storage/ops/outcomes.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// Completes one running job of the caller's namespace (any namespace
// without one). No metric is written.
AttemptWrite sql_complete_job(const SqlStore& store, std::string_view job_id,
                              const std::optional<Bytes>& result, const AttemptClaim& claim,
                              const NamespaceScope& scope, int64_t now);

// Completes every success in one transaction, in list order, each with one
// task_metrics row (its task name and wall time, memory_bytes 0, succeeded,
// recorded_at = now, the job's own namespace). All or nothing: a job that is
// not Running throws job_not_found(its id), a success whose claim is lost
// answers ClaimLost, and either way no job of the list is completed and no
// metric written. An empty list answers Applied without a connection.
AttemptWrite sql_complete_jobs_batch(const SqlStore& store, const std::vector<JobSuccess>& successes,
                                     const NamespaceScope& scope, int64_t now);

// One job_errors row for a failed attempt (a new id, failed_at = now). With
// a namespace nothing is written unless a job of that namespace (live or
// archived) has the id; without one the row is written whether or not the
// job exists. Not fenced: the row records what happened, not an outcome.
void sql_record_job_error(const SqlStore& store, std::string_view job_id, int32_t attempt,
                          std::string_view error, const NamespaceScope& scope, int64_t now);

// Schedules the next attempt of the running job (see above).
AttemptWrite sql_retry_job(const SqlStore& store, std::string_view job_id, int64_t retry_at,
                           const AttemptClaim& claim, const NamespaceScope& scope);

// Closes the running job as cancelled (see above). The cascade runs after
// the commit; its failure is thrown although the job stays cancelled.
AttemptWrite sql_mark_job_cancelled(const SqlStore& store, std::string_view job_id, const AttemptClaim& claim,
                                    const NamespaceScope& scope, int64_t now);

// The result handler's fence query, outside any transaction and writing
// nothing: true when the result is superseded (the caller no longer holds
// the attempt), false while it does, a job Running on that attempt without
// a claim row included.
bool sql_check_attempt_fence(const SqlStore& store, std::string_view job_id, const AttemptClaim& claim,
                             const NamespaceScope& scope);

// One task_metrics row (a new id, recorded_at = now); the namespace column
// holds the caller's namespace, NULL without one.
void sql_record_task_metric(const SqlStore& store, std::string_view task_name, std::string_view job_id,
                            int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                            const NamespaceScope& scope, int64_t now);

}  // namespace tarvel
