// The result handler: turns the outcome of each attempt into storage writes.
//
//   success    complete (batch: one transaction for every success of the
//              batch, with their claims cleared and success metrics), then
//              the breaker's success
//   failure    error row, failure metric, breaker failure; then a retry with
//              backoff (after a token of the task's retry budget, when it
//              has one) or the dead-letter move
//   cancelled  the cancelled mark, failure metric
//   slept      nothing; the job only leaves the in-flight set
//
// A success whose completion the store refuses as Serialization (a result
// it cannot hold, such as a document over what its server takes) is handled
// as a failure that is not retried, with the store's text as its error: the
// job is dead-lettered, and neither it nor the results behind it wait on a
// write that can never be applied.
//
// The fence. Before anything is written for a success, failure or
// cancellation, the job leaves the in-flight set and its entry (or a recent
// one: the last kRecentInFlight released) names the attempt the result
// speaks for. A result that carries its attempt (AttemptTag: the retry
// count and claim epoch it was dispatched with) takes out only that
// attempt's entry: when the entry is a newer attempt of the job (the late
// return of a timed-out attempt, retried meanwhile on this same worker),
// the result is Superseded before anything is asked or written, and the
// newer attempt keeps its entry. Every finishing write is fenced in its own transaction: a
// write that answers ClaimLost is Superseded. A failure or cancellation
// first asks storage on its own whether the job still runs that attempt
// under that claim, and one that lost it is dropped as Superseded before
// its error record and metric. The successes of a batch go straight to the
// batch completion, whose transaction checks each fence; when it finds one
// lost (or a job no longer Running) it writes nothing, and every success of
// the batch is then decided alone: asked on its own, then completed alone
// or dropped. So a superseded success writes nothing, no metric and no
// breaker change, in a batch or alone. A result of a job this scheduler
// never had in flight is written against the job's current attempt.
//
// Breakers: the successes of a completed batch are applied to each task's
// breaker record in one read and at most one save.
//
// A write that ends a result's handling (the completion, the cancelled
// mark, the retry, the dead-letter move) and fails for a reason that may
// pass waits for the store: it is tried again, with pauses doubling from
// 100 ms up to 5 s, each try logged at warning level, until it is applied,
// its attempt turns out superseded, or the run stops; the result exists
// nowhere else. The run's stop is the scheduler's pause cut-off: past it
// the pauses end at once, and a write that has had 6 tries gives up (one
// that has had fewer gets the tries left, at once).
//
// Nothing here throws to the caller: every failed step is logged under
// "tarvel_core::scheduler::result_handler" and the handling goes on; the
// steps that end a result's handling put their error in its entry.
//
// Thread-safety: runs on the result loop's thread and, for the jobs
// maintenance recovers, on the scheduler loop's thread at the same time.
#pragma once

#include <functional>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/job.h"
#include "scheduler/job_result.h"
#include "scheduler/scheduler.h"

namespace tarvel {

// Results waiting to be handled, taken without waiting (none when none
// waits).
using PullResults = std::function<std::vector<JobResult>()>;

// One entry per result, in the batch's order. With `pull`, a batch
// completion under way may take the results waiting by then: their
// successes join its transaction (on a store that joins them), and the
// others are handled after it. Their entries follow the batch's, in the
// order they were taken.
std::vector<ResultEntry> handle_result_batch(Scheduler& scheduler, std::vector<JobResult> results,
                                             const PullResults& pull = {});

// One result of any kind.
ResultEntry handle_result(Scheduler& scheduler, const JobResult& result);

// The dead-letter move of a failed job (absent: it vanished, and only its
// claim is cleared). Throws the store's error.
AttemptWrite move_to_dead_letter(Scheduler& scheduler, const std::optional<Job>& job,
                                 const std::string& job_id, const std::string& error,
                                 const std::optional<std::string>& marker, const AttemptClaim& claim);

}  // namespace tarvel
