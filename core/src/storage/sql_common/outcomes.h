// The SQL stores' side of OutcomeOps (storage/ops/outcomes.h): completion,
// the error row of a failed attempt, a retry, the cancelled outcome, the
// result handler's fence query and task metrics, written once for SQLite and
// PostgreSQL. The dead-letter move is in dead_letter.h, the breaker records
// in breakers.h.
//
// Each fenced write is one write transaction (BEGIN IMMEDIATE on SQLite,
// BEGIN on PostgreSQL) that opens with the claim check of claim_check.h,
// which holds the job row until the commit; a lost claim rolls the
// transaction back. The check's two reads and the read of the row the
// outcome writes from travel in one round trip (read_checked_jobs). The
// writes nobody reads a count of (the archive move, metric rows, the retry's
// UPDATE and claim DELETE) are held back to travel with the next statement
// or the COMMIT (execute_deferred), so their failure may surface there.
//
// In the tables: a completed job's result column is NULL when it has none,
// and a finished job moves to `archived_jobs` (sql_archive_job); a retry
// clears the row's error column, the attempt's error staying in `job_errors`
// (sql_record_job_error); a cancelled job's dependents are cancelled by
// dependency_cascade.h after the commit, on connections of its own.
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

// A batch completion asks for joining successes at most kJoinRounds times,
// and no more once it holds kJoinedMost jobs.
inline constexpr int kJoinRounds = 2;
inline constexpr size_t kJoinedMost = 64;

// OutcomeOps::complete_job: the check, then the Running row of the
// namespace (select_jobs_row_by_id_status), in one round trip.
AttemptWrite sql_complete_job(const SqlStore& store, std::string_view job_id,
                              const std::optional<Bytes>& result, const AttemptClaim& claim,
                              const NamespaceScope& scope, int64_t now);

// OutcomeOps::complete_jobs_batch, in one write transaction: the reads go
// in round trips of up to 256 jobs, then each job's archive move and its
// `task_metrics` row. An empty list takes no connection. With
// `breaker_tasks`, their circuit-breaker records are read with the first
// round trip of reads and set in `breakers` (one per task, in order) once
// the batch has committed. With `join`, the successes it answers go into the
// same transaction: on PostgreSQL it is asked after a round trip of reads,
// the joined reads travelling with the writes of the jobs before them (at
// most kJoinRounds times); on SQLite once, as the transaction has begun
// (holding the write lock), before any read. Up to kJoinedMost jobs in
// all; `completed` receives how many were completed when Applied (the
// given and the joined).
AttemptWrite sql_complete_jobs_batch(const SqlStore& store, const std::vector<JobSuccess>& successes,
                                     const NamespaceScope& scope, int64_t now,
                                     const std::vector<std::string>* breaker_tasks = nullptr,
                                     BreakerReads* breakers = nullptr, const JoinSuccesses& join = {},
                                     size_t* completed = nullptr);

// OutcomeOps::record_job_error: one INSERT into `job_errors`, no
// transaction. With a namespace the job is looked up first (sql_get_job, on
// a connection of its own).
void sql_record_job_error(const SqlStore& store, std::string_view job_id, int32_t attempt,
                          std::string_view error, const NamespaceScope& scope, int64_t now);

// OutcomeOps::retry_job: the check, then the UPDATE of the `jobs` row and
// the DELETE of its `execution_claims` row, sent with the COMMIT.
AttemptWrite sql_retry_job(const SqlStore& store, std::string_view job_id, int64_t retry_at,
                           const AttemptClaim& claim, const NamespaceScope& scope);

// OutcomeOps::mark_job_cancelled: the check and the whole row in one round
// trip, the row archived; the cascade after the commit.
AttemptWrite sql_mark_job_cancelled(const SqlStore& store, std::string_view job_id, const AttemptClaim& claim,
                                    const NamespaceScope& scope, int64_t now);

// OutcomeOps::check_attempt_fence: the check's two reads on one pooled
// connection, without a row lock and outside any transaction
// (ClaimCheckMode::Probe).
bool sql_check_attempt_fence(const SqlStore& store, std::string_view job_id, const AttemptClaim& claim,
                             const NamespaceScope& scope);

// OutcomeOps::record_task_metric: one INSERT into `task_metrics`; the
// namespace column is NULL without one.
void sql_record_task_metric(const SqlStore& store, std::string_view task_name, std::string_view job_id,
                            int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                            const NamespaceScope& scope, int64_t now);

}  // namespace tarvel
