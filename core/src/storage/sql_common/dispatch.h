// The SQL stores' side of DispatchOps (storage/ops/dispatch.h): the dequeue,
// execution claims, the dispatch token buckets, the running count and the
// two repairs and the put-back of a stopping worker's jobs, written once for
// SQLite and PostgreSQL. The claim and fence
// protocol these marks serve is written out in storage/ops/outcomes.h.
//
// The marks in the tables:
//   Running   a dequeue takes a job in the transaction that selected it:
//             UPDATE ... WHERE id = ? AND status = 0, so a job taken by anyone
//             else changes no row and is passed over. The rows are read back
//             in the same round trip as the updates (all the takes of a
//             queue's walk travel together); a job was taken when its row
//             reads Running since the dequeue's now.
//   claim     one `execution_claims` row per job at most (job_id is its key):
//             worker_id (the owner), claimed_at and epoch. Of two owners
//             inserting one job's row exactly one writes it; the other's
//             insert meets the key and is answered none.
//
// Transactions. Each queue a dequeue visits is one write transaction on its
// own pooled connection: BEGIN IMMEDIATE on SQLite, whose write lock
// serialises every dequeue of the database; on PostgreSQL the candidate scan
// locks its rows FOR UPDATE SKIP LOCKED, so concurrent dequeues pass over
// each other's candidates instead of waiting. The batch claim and the token
// bucket are one write transaction each; on PostgreSQL the bucket row is
// locked (FOR UPDATE) until the take commits. A failed statement rolls its
// transaction back before the storage error is thrown.
//
// Thread safety: every function may be called from any thread; each call
// holds its own pooled connections, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/batch.h"
#include "model/dispatch_order.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/ops/dequeue_resume.h"
#include "storage/ops/dispatch.h"
#include "storage/sql/connection.h"
#include "storage/sql_common/sql_store.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

// Where the reads past a queue's window stopped (dequeue_resume.h): the
// place of the last candidate walked. A call without one reads past the
// window from its end each time.
using SqlDequeueResume = DequeueResume<statements::DequeuePlace>;

// DispatchOps::dequeue_next. Per queue, one write transaction: the scan of
// at most kDequeueWindow candidates (select_jobs_dequeue, read in pieces as
// far as the walk gets; when the whole window is walked and the job is
// still wanted, at most kDequeueWindow more past it with
// select_jobs_dequeue_after, from the place `resume` kept), an expired
// candidate's whole row archived (sql_archive_job), the dependencies tested
// (sql_dependencies_satisfied, one walk's candidates sharing a memo),
// and then the takes with their read-backs, together. After the commit the
// cascade of dependency_cascade.h runs; when it fails, the taken job goes
// back as in sql_dequeue_batch.
std::optional<Job> sql_dequeue_next(const SqlStore& store, const std::vector<std::string>& queues,
                                    int64_t now, const NamespaceScope& scope, const DispatchOrder& order,
                                    SqlDequeueResume* resume = nullptr);

// DispatchOps::dequeue_batch. Each queue as for sql_dequeue_next, with a
// window of min(4 x remaining, kBatchDequeueWindowCap) candidates. The
// put-back is one write transaction of one conditional UPDATE per taken job
// (update_jobs_release_taken: only while Running with started_at equal to
// this call's now).
std::vector<Job> sql_dequeue_batch(const SqlStore& store, const std::vector<std::string>& queues, int64_t now,
                                   const NamespaceScope& scope, size_t limit, const DispatchOrder& order,
                                   SqlDequeueResume* resume = nullptr);

// DispatchOps::dequeue_claim_batch: sql_dequeue_batch whose every queue
// transaction also writes the claims of what it took, as
// sql_claim_executions writes them (after the takes and their reads; one
// more round trip on PostgreSQL). The put-back deletes each claim it wrote
// by job, owner and epoch (delete_execution_claims_by_job_owner_epoch) in
// the put-back's transaction. A limit with `at_take` is asked again as each
// queue's transaction begins, before its candidates are read.
std::vector<ClaimedJob> sql_dequeue_claim_batch(const SqlStore& store, const std::vector<std::string>& queues,
                                                int64_t now, const NamespaceScope& scope,
                                                const DequeueLimit& limit,
                                                const DispatchOrder& order, std::string_view owner,
                                                SqlDequeueResume* resume = nullptr);

// DispatchOps::dequeue_claim_next: sql_dequeue_next whose queue transaction
// also writes the claim of what it took, as sql_dequeue_claim_batch does.
std::optional<ClaimedJob> sql_dequeue_claim_next(const SqlStore& store, const std::vector<std::string>& queues,
                                                 int64_t now, const NamespaceScope& scope,
                                                 const DispatchOrder& order, std::string_view owner,
                                                 SqlDequeueResume* resume = nullptr);

// Whether every dependency of a job is complete, on the caller's connection
// and in its transaction: no dependency row, or none of the dependencies is
// in `jobs` or `archived_jobs` with any status but Complete. A dependency in
// neither table does not block. The edges are read first; the two counts
// (chunked id lists on SQLite) then travel together.
//
// With a `memo` (one transaction's), a job with one dependency whose state
// the memo holds is answered from it after the edges' read, and the state
// a job's counts find for its one dependency is kept there: the many
// dependents of one job cost a read each, not three.
using DependencyMemo = std::unordered_map<std::string, bool>;  // dependency id -> finished (Complete or gone)
bool sql_dependencies_satisfied(sql::SqlConnection& conn, std::string_view job_id,
                                DependencyMemo* memo = nullptr);

// DispatchOps::claim_execution. One statement, no transaction: PostgreSQL's
// INSERT ... ON CONFLICT ("job_id") DO NOTHING writes no row when another
// claim holds the job; SQLite's plain INSERT meets the key, and its unique
// violation is read as the same answer.
std::optional<int64_t> sql_claim_execution(const SqlStore& store, std::string_view job_id,
                                           std::string_view owner, int64_t now);

// DispatchOps::claim_executions, in one write transaction. PostgreSQL writes
// the claims in multi-row INSERT ... ON CONFLICT DO NOTHING RETURNING
// statements of at most kClaimBatchChunk rows and matches the returned
// (job_id, epoch) rows to the ids; SQLite one statement per job, a unique
// violation meaning another claim holds it. An empty list takes no
// connection.
std::vector<std::optional<int64_t>> sql_claim_executions(const SqlStore& store,
                                                         const std::vector<std::string>& job_ids,
                                                         std::string_view owner, int64_t now);

// DispatchOps::take_rate_limit_token, in one write transaction over the
// `rate_limits` row of the key. PostgreSQL inserts a missing bucket full
// (ON CONFLICT DO NOTHING) and then reads it FOR UPDATE, so the takes of one
// key run one after the other; SQLite's write lock orders them, and a
// missing bucket starts full in memory. The refilled row is written back by
// one upsert, taken or not.
bool sql_take_rate_limit_token(const SqlStore& store, std::string_view key, double max_tokens,
                               double refill_rate, int64_t now);

// DispatchOps::count_running_by_task: one COUNT over `jobs`.
int64_t sql_count_running_by_task(const SqlStore& store, std::string_view task_name,
                                  const NamespaceScope& scope);

// DispatchOps::reschedule_job: one UPDATE of the `jobs` row, no
// transaction; no row changed throws job_not_found.
void sql_reschedule_job(const SqlStore& store, std::string_view job_id, int64_t scheduled_at,
                        const NamespaceScope& scope);

// DispatchOps::clear_execution_claim. With a namespace the job is looked up
// first (sql_get_job, live or archived, on a connection of its own); then
// one DELETE of its `execution_claims` row.
void sql_clear_execution_claim(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope);

// DispatchOps::release_attempt_claim: one DELETE matching job_id, worker_id
// and epoch; true when a row went.
bool sql_release_attempt_claim(const SqlStore& store, std::string_view job_id, std::string_view owner,
                               int64_t epoch);

// DispatchOps::put_back_attempts, in one write transaction. The fence's two
// reads of every job (claim_check.h, the job row locked on PostgreSQL) travel
// together, kPutBackReadChunk jobs a round trip; then, per job still on its
// attempt, the deferred UPDATE back to Pending (update_jobs_reschedule), the
// DELETE of its claim and, with an error, the job_errors INSERT, sent with
// the COMMIT. An empty list, or one with no job still on its attempt, writes
// nothing.
std::vector<std::string> sql_put_back_attempts(const SqlStore& store, const std::vector<AttemptPutBack>& attempts,
                                               const NamespaceScope& scope, int64_t now);

}  // namespace tarvel
