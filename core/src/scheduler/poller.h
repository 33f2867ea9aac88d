// The poller: one poll of the scheduler turns due jobs into work for the
// pool. A tick works out how many jobs the worker can take, dequeues them
// from the active queues (marking them Running), lets CoDel shed those that
// waited too long, claims their execution for this scheduler, applies
// admission (queue rate limit, circuit breaker, task rate limit) and the
// concurrency caps, and offers each to the bounded dispatch channel without
// waiting. With a batch size above 1 the claims are written by the dequeue
// itself, in each queue's transaction (storage_dequeue_claim_batch): a
// failing claim fails that dequeue, which puts back what it took, so there
// is no per-job claim after a failed batch claim; with a batch size of 1
// admission comes first and the claim after it, one job at a time, unless
// no admission rule is configured (no queue rate limit, no task breaker or
// rate limit): admission then admits every job without a read, the order
// of the two decides nothing, and the single dequeue claims in its own
// transaction too (storage_dequeue_claim_next).
//
// How many jobs a batch tick takes is worked out twice: when the tick
// begins (no free place or no headroom: nothing is asked of the store), and
// again inside each queue's transaction (DequeueLimit::at_take), by the same
// rule. The pool goes on taking jobs from the dispatch queue while the
// dequeue waits for the store (on SQLite, for the file's write lock, which
// the result loop's completions hold in turn), so the second reading finds
// more free places, and one transaction takes them all.
//
// What becomes of a dequeued job within its tick, exactly one of:
//   sent to the pool        Running, claimed, in flight with its lease
//   dropped by a rate limit dead-lettered as shed, {"shed":"rate_limit"}
//   shed by CoDel           dead-lettered as shed, {"codel":true}
//   deferred by admission   Pending in 1000-1500 ms (a refusing breaker
//                           5000-7500 ms), claim cleared if taken
//   over a concurrency cap  claim cleared, Pending in 500-750 ms
//   channel full or closed  claim cleared, Pending in 100-150 ms
//   claim failed            claim cleared, Pending in 250-375 ms
//   claim held by another   left to that holder
//   worker held after its   claim cleared, Pending in 100-150 ms (the
//     claim                 put-back below)
// and, whenever a step fails before one of these is reached (the dequeue's
// follow-up, CoDel's move, a claim, admission, a rollback), the tick ends by
// putting the job back: its claim cleared when this scheduler took it,
// Pending in 100-150 ms. So no job this tick dequeued is left Running
// without being in flight somewhere; a failing put-back is logged and the
// job then waits for maintenance.
//
// A worker that may have been taken for dead (its presence's dispatch hold,
// worker_presence.h) takes nothing: the tick does not start, and a tick
// that finds the hold after its claims (the process was frozen within it)
// puts the jobs it claimed back instead of sending them.
//
// Only the scheduler loop calls these, one tick at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/channel.h"
#include "model/job.h"
#include "scheduler/rate_limit_excess.h"
#include "scheduler/scheduler.h"

namespace tarvel {

// Running counts of one tick, read from storage at most once per queue and
// per task, then kept up to date as the tick puts jobs back.
struct TickCounts {
  std::map<std::string, int64_t, std::less<>> by_task;
  std::map<std::string, int64_t, std::less<>> by_queue;

  void release(const Job& job);
};

// The delays admission defers by.
inline constexpr int64_t kBreakerRefusalDelayMs = 5000;

// One poll. True when at least one job was sent to the pool or dropped by
// admission; false when nothing could be taken, nothing was due, the worker
// is held, or the tick failed (logged as "scheduler error: {}"). Never
// throws.
bool poller_tick(Scheduler& scheduler, Sender<Job>& dispatch);

// Admission of one job: the queue's rate limit, then (for a configured
// task) its breaker and its rate limit. Throws storage errors.
AdmissionOutcome admit_job(Scheduler& scheduler, const Job& job, int64_t now);

}  // namespace tarvel
