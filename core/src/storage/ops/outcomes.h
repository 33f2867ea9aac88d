// OutcomeOps: the end of an attempt: completion (one job, or a batch with
// its metrics), the error record of a failed attempt, a retry, the
// cancelled outcome, the dead-letter move, the result handler's fence
// query, task metrics, and the circuit-breaker records.
//
// The claim and fence protocol
// ============================
//
// A job runs under three marks, each written by one step of its road:
//
//   1. Running. A dequeue (storage/ops/dispatch.h) moves a due Pending job
//      to Running with started_at = the dequeue's now. Taking is exclusive:
//      a job taken by anyone else is passed over.
//   2. The execution claim. At most one per job: the owner (a worker id, or
//      the claim owner of a prefork child), claimed_at, and an epoch, a
//      random non-negative 63-bit number drawn afresh for every claim. Of
//      two owners claiming one job exactly one gets the claim; the other is
//      told "not claimed" (none), never an error. The claim lives until the
//      job is archived, released (clear_execution_claim,
//      release_attempt_claim), put back to Pending by a retry or a durable
//      sleep, moved by maintenance's reclaim or take-over, or swept by
//      maintenance when it is older than an hour.
//   3. The lease. In memory only (scheduler/lease_table.h): the job id maps
//      to a token of the epoch it was claimed under (11 characters of
//      URL-safe Base64 of the epoch's 8 big-endian bytes). A newer claim of
//      the same job overwrites it, and releasing an older in-flight entry
//      removes the lease only when its token still matches. A job-scoped
//      message of a prefork child counts only while it carries the job's
//      current lease token.
//
// Between the marks a job can be stranded: taken but not claimed, or
// claimed but not sent. The poller repairs each case it sees (clear the
// claim, then reschedule); a batch dequeue that fails in a later queue puts
// the jobs it took from the earlier ones back itself. What no caller
// repairs, maintenance's orphan recovery does.
//
// The job's retry_count when it was dispatched numbers the attempt. Whoever
// reports on an attempt later (the result handler with a result, a running
// task committing a durable step) carries owner, attempt and epoch as an
// AttemptClaim (model/attempt_outcome.h).
//
// The fence. The caller holds the attempt when
//   - the job exists, is Running, with retry_count equal to the attempt,
//     and, when the caller names a namespace, is of exactly that namespace
//     (a job without one never matches a named caller); and
//   - the job has no claim, or one whose owner equals the caller's byte for
//     byte and whose epoch equals the caller's when both have one (a missing
//     epoch on either side is judged by the owner alone).
// A missing claim while the job runs the attempt is accepted: a dispatch
// marks the job Running before it writes the claim. A step commit writes
// the missing claim for its caller (storage/ops/steps.h), so that a later
// attempt's commits meet a claim that is not theirs.
//
// Fenced writes: complete (one and batch), retry, the cancelled outcome and
// the dead-letter move (result handler's and poller's shed alike), and the
// durable-step commits. Each runs the check in the same atomic unit that
// writes, before writing anything, and the job cannot change between the
// check and the write. A write whose check fails writes nothing and answers
// AttemptWrite::ClaimLost (a step commit throws claim_lost); so a late,
// duplicate or racing result for an attempt that was finished, retried or
// claimed again changes nothing. One exception keeps its error: completing
// a job that is not Running (or not of the caller's namespace) throws
// job_not_found(id), "job not found: {id}".
//
// Invariant: an outcome is applied only while its attempt still holds the
// job; of any number of racing outcomes for one attempt at most one
// applies.
//
// Transitions:
//   complete   Running -> Complete, completed_at = now, the result set
//              (absent when none), error as it was; archived with its steps
//              and claim removed
//   retry      Running -> Pending at retry_at, retry_count + 1, started_at,
//              completed_at and error cleared, the claim released; the last
//              error stays readable among the job's errors
//   cancelled  Running -> Cancelled, completed_at = now, error
//              kCancelledByRequest, archived; then its Pending dependents
//              are cancelled with "dependency cancelled: <id>"
//   dead       Running -> Dead, completed_at = now, error as given,
//              archived, and one dead-letter entry written (below); then its
//              Pending dependents are cancelled with "dependency failed:
//              <id>", restricted to the job's own namespace
// A cascade runs after the outcome committed; its failure is thrown
// although the outcome stays.
//
// The dead-letter entry carries the job's fields under an id of its own:
//   metadata         the caller's marker when it gives one (a shed's
//                    {"codel":true} or {"shed":"rate_limit"}, or
//                    "retry_budget_exhausted"), else the job's metadata
//   job_metadata     the job's metadata when a marker took its place, else
//                    absent
//   dlq_retry_count  the job's "__dlq_retry_count", clamped to 0..2^31-1
//   topic, subscription  the pair of a delivery job's notes, or neither
//   origin_job_id    the job's "__origin_job_id" when set, else its own id
//   shed             the caller's flag
//   failed_at        now
//
// Errors, as QueueError: the store's failures (pool, storage, redis; a
// failed unit writes nothing), job_not_found (completion only).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/breaker_state.h"
#include "model/bytes.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/ops/job_control.h"

namespace tarvel {

// The error text of the cancelled outcome.
inline constexpr std::string_view kCancelledByRequest = "cancelled by request";

// The circuit-breaker records a batch completion read along, one per task
// asked for (absent where the task has none); empty when none were read.
using BreakerReads = std::optional<std::vector<std::optional<CircuitBreakerState>>>;

// Successes that may join a batch completion while it is under way: asked
// with the batch's transaction open, before its commit, it answers the
// successes the caller has come to hold meanwhile (none: the batch goes on
// to its commit). It must not wait for more to come, nor use the store: the
// transaction holds a pooled connection (and on SQLite the file's write
// lock).
using JoinSuccesses = std::function<std::vector<JobSuccess>()>;

class OutcomeOps {
 public:
  virtual ~OutcomeOps() = default;

  // Completes one Running job of the caller's namespace (any namespace
  // without one). No metric is written.
  virtual AttemptWrite complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                                    const AttemptClaim& claim, const NamespaceScope& scope,
                                    int64_t now) const = 0;

  // Completes every success, in list order, each with one task metric (its
  // task name and wall time, memory_bytes 0, succeeded, recorded_at = now,
  // the job's own namespace). A job that is not Running throws
  // job_not_found(its id), a success whose claim is lost answers ClaimLost
  // (an id listed twice throws job_not_found: its first completion archived
  // it). An empty list answers Applied without touching the store.
  //
  // `finalised` is set, on every return and throw, to how many leading
  // successes are completed for good with their metrics: the whole list when
  // Applied. The SQL stores complete the list in one unit, all or nothing,
  // so a failure there leaves 0. The Redis store completes each success in
  // a unit of its own and stops at the first that fails: those before it
  // stay completed, and a caller that goes on one success at a time skips
  // them (their fences would answer ClaimLost).
  virtual AttemptWrite complete_jobs_batch(const std::vector<JobSuccess>& successes,
                                           const NamespaceScope& scope, int64_t now,
                                           size_t& finalised) const = 0;

  // complete_jobs_batch, and with it the circuit-breaker records of
  // `breaker_tasks` (one per task, absent where the task has none), read by
  // a store that can read them with the batch's own reads, at no round trip
  // of their own; `breakers` stays empty where the store does not (the
  // caller reads them itself). The records are read before the batch
  // commits, and only the rows' reads are shared: the breaker rows are not
  // locked, as no breaker read is (read, then write the whole record back).
  //
  // A SQL store may ask `join`, when given, for more successes while the
  // unit is open (PostgreSQL between its round trips of reads, SQLite once
  // it holds the file's write lock) and complete them in the same unit,
  // after the successes given, with the same checks; `finalised` and the
  // answer then count the joined ones after the others (Applied: every one
  // given and joined is completed; ClaimLost or a failure: none is). A
  // store that does not join never calls it.
  virtual AttemptWrite complete_jobs_batch_with_breakers(
      const std::vector<JobSuccess>& successes, const NamespaceScope& scope, int64_t now, size_t& finalised,
      const std::vector<std::string>& breaker_tasks, BreakerReads& breakers,
      const JoinSuccesses& join) const {
    (void)breaker_tasks;
    (void)join;
    breakers.reset();
    return complete_jobs_batch(successes, scope, now, finalised);
  }

  // One error record of a failed attempt (a new id, failed_at = now). With
  // a namespace nothing is written unless a job of that namespace (live or
  // archived) has the id; without one the record is written whether or not
  // the job exists. Not fenced: it records what happened, not an outcome.
  virtual void record_job_error(std::string_view job_id, int32_t attempt, std::string_view error,
                                const NamespaceScope& scope, int64_t now) const = 0;

  // Schedules the next attempt of the Running job (see retry above).
  virtual AttemptWrite retry_job(std::string_view job_id, int64_t retry_at, const AttemptClaim& claim,
                                 const NamespaceScope& scope) const = 0;

  // Closes the Running job as cancelled (see cancelled above).
  virtual AttemptWrite mark_job_cancelled(std::string_view job_id, const AttemptClaim& claim,
                                          const NamespaceScope& scope, int64_t now) const = 0;

  // The result handler's fence query, on its own and writing nothing: true
  // when the result is superseded (the caller no longer holds the attempt),
  // false while it does, a job Running on that attempt without a claim
  // included.
  virtual bool check_attempt_fence(std::string_view job_id, const AttemptClaim& claim,
                                   const NamespaceScope& scope) const = 0;

  // Moves the Running job to the dead-letter queue (see dead above). When
  // the caller no longer holds the attempt nothing is written, no entry
  // either, and the answer is ClaimLost; a job deleted meanwhile gets no
  // entry. `job` is the record as the caller holds it: the entry is built
  // from it, the archived job from the job as stored on the SQL stores and
  // from the caller's record on Redis (the live indexes it leaves are those
  // of the job as stored).
  virtual AttemptWrite move_to_dead_letter(const Job& job, std::string_view error,
                                           const std::optional<std::string>& marker, bool shed,
                                           const AttemptClaim& claim, int64_t now) const = 0;

  // One task metric (a new id, recorded_at = now) under the caller's
  // namespace (absent without one).
  virtual void record_task_metric(std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                                  int64_t memory_bytes, bool succeeded, const NamespaceScope& scope,
                                  int64_t now) const = 0;

  // Circuit breakers: one record per task, read and saved whole. The state
  // machine (closed, open, half-open) belongs to the scheduler; the store
  // only keeps the record. Of two saves of one task the last wins, whole;
  // an instant the record lacks is stored absent.
  virtual std::optional<CircuitBreakerState> get_circuit_breaker(std::string_view task_name) const = 0;
  // Every record, in no particular order.
  virtual std::vector<CircuitBreakerState> list_circuit_breakers() const = 0;
  virtual void save_circuit_breaker(const CircuitBreakerState& state) const = 0;
  // Why the store cannot keep a breaker for a task of that name, or nothing
  // when it can: a store whose keys are built from task names refuses a
  // name that lands on a key of its own (whose save then refuses as a
  // config error, and whose read answers no record). Asked before a worker
  // starts; the store is not contacted. The SQL stores keep a breaker for
  // any name.
  virtual std::optional<std::string> breaker_task_refusal(std::string_view /*task_name*/) const {
    return std::nullopt;
  }
};

}  // namespace tarvel
