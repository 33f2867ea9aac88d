// Dispatch on the SQL stores, written once for SQLite and PostgreSQL: taking
// due jobs and marking them Running (the dequeue), claiming a taken job's
// execution for one worker, the dispatch token buckets, the running count of
// a task, and the two repairs of a job that was taken but not handed over
// (releasing its claim, putting it back to Pending).
//
// The claim and lease protocol
// ============================
//
// A job runs under three marks, each written by one step of the road:
//
//   1. Running. A dequeue moves a due Pending job to Running with
//      started_at = the dequeue's now, in the transaction that selected it
//      (UPDATE ... WHERE id = ? AND status = 0: a job taken by anyone else
//      changes no row and is passed over). The row is read back in the same
//      round trip as the update; it was taken when it reads Running since
//      the dequeue's now.
//   2. The execution claim. One `execution_claims` row per job at most
//      (job_id is its key): the owner (the worker id, or the claim owner of a
//      prefork child), claimed_at, and an epoch, a random non-negative
//      63-bit number drawn afresh for every claim. Of two owners claiming
//      one job exactly one writes the row; the other is told "not claimed"
//      (None), never an error. The claim lives until the job is archived,
//      released here, put back to Pending by a retry or a durable sleep, or
//      swept by maintenance when it is older than an hour.
//   3. The lease. In memory only (scheduler/lease_table.h): the job id maps
//      to the token of the epoch it was claimed under, 11 characters of
//      URL-safe Base64 of the epoch's 8 big-endian bytes. A newer claim of
//      the same job overwrites it, and releasing an older in-flight entry
//      removes the lease only when its token still matches.
//
// Invariant: a result, a step commit or a job-scoped message counts only
// while it carries the job's current marks: the job Running on the same
// attempt, the claim row's owner and (when both sides carry one) epoch, the
// lease token. Everything that writes an outcome checks the claim in its own
// transaction; a write that fails the check is dropped, never applied.
//
// Between the marks a job can be stranded: taken but not claimed, or claimed
// but not sent. The poller repairs each case it sees (clear the claim, then
// reschedule); a batch dequeue that fails in a later queue puts the jobs it
// took from the earlier ones back itself (below). What no caller repairs,
// maintenance's orphan recovery does.
//
// Transactions. Each queue a dequeue visits is one write transaction on its
// own pooled connection: BEGIN IMMEDIATE on SQLite, whose write lock
// serialises every dequeue of the database; on PostgreSQL the candidate scan
// locks its rows FOR UPDATE SKIP LOCKED, so concurrent dequeues pass over
// each other's candidates instead of waiting. The batch claim and the token
// bucket are one write transaction each; on PostgreSQL the bucket row is
// locked (FOR UPDATE) until the take commits.
//
// Errors, as QueueError: pool (no connection), storage (a failed statement,
// the transaction rolled back first), job_not_found (reschedule only).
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

#include "model/dispatch_order.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/ops/dispatch.h"
#include "storage/sql/connection.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// Candidates one queue's scan reads: the single dequeue's window, and the
// cap of the batch's window of 4 x the jobs it still needs.
inline constexpr int64_t kDequeueWindow = 100;
inline constexpr int64_t kBatchDequeueWindowCap = 400;

// The next due job of the first queue that has one, in the order given,
// now Running with started_at = now; none when no queue has one (or the list
// is empty, which touches no storage).
//
// Per queue, in one transaction: the candidates are the Pending jobs of the
// queue due at or before now in the caller's namespace, strictly read (a
// caller without one takes only jobs without one), best first: priority
// descending, then scheduled_at and id ascending, or descending for a queue
// `order` marks newest first. Walking them: a candidate whose expires_at is
// before now is archived as Cancelled with completed_at = now and the error
// kExpiredBeforeExecution (one whose expires_at equals now is still due); a
// candidate whose dependencies are not all complete stays Pending and is
// passed over; a candidate another dequeue took meanwhile is passed over.
//
// After a queue's transaction commits, the pending jobs that wait on the
// jobs it expired are cancelled with "dependency cancelled: <expired id>"
// (dependency_cascade.h). A failing cascade puts the job this call took back
// to Pending (as sql_dequeue_batch does) and is thrown; the expiries stay.
std::optional<Job> sql_dequeue_next(const SqlStore& store, const std::vector<std::string>& queues,
                                    int64_t now, const NamespaceScope& scope, const DispatchOrder& order);

// Up to `limit` due jobs, in queue order and within a queue in the order the
// single dequeue takes them, each now Running. The queues are visited in
// order while jobs are still wanted, each with a window of
// min(4 x remaining, kBatchDequeueWindowCap) candidates; a queue's walk stops
// as soon as it holds what is still wanted (later candidates, expired ones
// included, are not looked at). A limit of 0 returns nothing without
// touching storage.
//
// All or nothing towards the caller: when a queue's step (or a cascade after
// it) fails, the jobs already taken in this call, committed Running by the
// earlier queues, are put back to Pending with started_at cleared, each only
// while it is still Running under this call's started_at, and the error is
// thrown. (Jobs nobody was told about would otherwise stay Running without a
// claim.) A failure of that put-back is logged; the queue's error is thrown.
std::vector<Job> sql_dequeue_batch(const SqlStore& store, const std::vector<std::string>& queues, int64_t now,
                                   const NamespaceScope& scope, size_t limit, const DispatchOrder& order);

// Whether every dependency of a job is complete, on the caller's connection
// and in its transaction: no dependency row, or none of the dependencies is
// in `jobs` or `archived_jobs` with any status but Complete. A dependency in
// neither table does not block.
bool sql_dependencies_satisfied(sql::SqlConnection& conn, std::string_view job_id);

// Claims a job's execution for `owner` at `now` with a fresh epoch: the
// epoch, or none when another claim holds the job (the stored claim is left
// as it was). One statement, no transaction.
std::optional<int64_t> sql_claim_execution(const SqlStore& store, std::string_view job_id,
                                           std::string_view owner, int64_t now);

// Claims several jobs for `owner` at `now`, each with its own fresh epoch, in
// one transaction: per job id, in the order given, the epoch or none (another
// claim holds it; the transaction goes on). Any other failure rolls the
// whole batch back and is thrown. An empty list takes no connection.
// PostgreSQL writes the claims in multi-row statements of at most
// kClaimBatchChunk rows; SQLite one statement per job.
std::vector<std::optional<int64_t>> sql_claim_executions(const SqlStore& store,
                                                         const std::vector<std::string>& job_ids,
                                                         std::string_view owner, int64_t now);

// Takes one token from the bucket `key`, refilled at `refill_rate` tokens
// per second up to `max_tokens`, as of `now`; true when a token was taken.
//
// A missing bucket starts full and is created with the call's max_tokens
// and refill_rate, which it keeps: later calls refill with their own
// arguments, but the stored max_tokens and refill_rate never change.
// level = min(tokens + refill_rate x elapsed / 1000, max_tokens), elapsed
// being now - last_refill in ms, 0 when not positive (a clock stepping back
// drains nothing); a NaN on either side of the min yields the other. A token
// is taken when level >= 1; the bucket then stores level - 1, else level,
// and last_refill = now in both cases.
bool sql_take_rate_limit_token(const SqlStore& store, std::string_view key, double max_tokens,
                               double refill_rate, int64_t now);

// Running jobs of a task, in the caller's namespace read broadly (without
// one, running jobs of every namespace count).
int64_t sql_count_running_by_task(const SqlStore& store, std::string_view task_name,
                                  const NamespaceScope& scope);

// Puts a job back to Pending due at `scheduled_at`, with started_at,
// completed_at and error cleared, whatever its status; the namespace is read
// broadly. Throws job_not_found with the id when no job matched. The claim
// row is not touched: callers release it first.
void sql_reschedule_job(const SqlStore& store, std::string_view job_id, int64_t scheduled_at,
                        const NamespaceScope& scope);

// Releases a job's claim, whoever holds it; a job without one is no error.
// With a namespace the job is looked up first (live or archived) and nothing
// is deleted when it is not a job of that namespace.
void sql_clear_execution_claim(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope);

// Removes the claim of one attempt (owner and epoch) if it is still the
// job's claim; true when a row went. For an attempt known to be over: its
// claim would otherwise keep every later dispatch of the job from claiming.
bool sql_release_attempt_claim(const SqlStore& store, std::string_view job_id, std::string_view owner,
                               int64_t epoch);

}  // namespace tarvel
