// DispatchOps: taking due jobs and marking them Running (the dequeue),
// claiming a taken job's execution for one owner, the dispatch token
// buckets, the running count of a task, the two repairs of a job that was
// taken but not handed over (releasing its claim, putting it back to
// Pending), and the put-back of the jobs a stopping worker will not finish.
//
// The road of a job through dispatch, its claim and its epoch, and what a
// lost claim means to the writes that follow are written out once, in
// storage/ops/outcomes.h ("The claim and fence protocol").
//
// Dequeue order and rules, on every store:
//   - The candidates of a queue are its Pending jobs due at or before now
//     in the caller's namespace, strictly read (a caller without one takes
//     only jobs without one), best first: priority descending, then
//     scheduled_at and id ascending, or descending for a queue the
//     DispatchOrder marks newest first.
//   - A candidate whose expires_at is before now is archived as Cancelled
//     with completed_at = now and the error kExpiredBeforeExecution (one
//     whose expires_at equals now is still due); after the queue's unit,
//     the Pending jobs that wait on it are cancelled with "dependency
//     cancelled: <expired id>".
//   - A candidate whose dependencies are not all Complete stays Pending and
//     is passed over (a dependency the store no longer has does not block).
//   - A queue's walk looks at a window of its best candidates first:
//     kDequeueWindow for the single dequeue, min(4 x the jobs still wanted,
//     kBatchDequeueWindowCap) for a batch. A walk that met a whole window
//     and still wants jobs (its window blocked by dependencies, say, with
//     the job they wait on behind them) reads on past it for at most one
//     window more, from where the last such read of the queue stopped, as
//     storage/ops/dequeue_resume.h describes: successive calls sweep the
//     rest of the queue a window at a time, so every candidate that can be
//     taken is reached, and no call reads more than two windows' worth.
//   - Taking is exclusive: of concurrent dequeues exactly one takes a job;
//     the others pass over it. The taken job is Running with started_at =
//     the dequeue's now.
//
// Errors, as QueueError: the store's failures (pool, storage, redis; a
// failed unit writes nothing), job_not_found (reschedule only).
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

#include "model/attempt_put_back.h"
#include "model/batch.h"
#include "model/dispatch_order.h"
#include "model/job.h"
#include "model/namespace_scope.h"

namespace tarvel {

// The windows of a queue's walk (see above).
inline constexpr int64_t kDequeueWindow = 100;
inline constexpr int64_t kBatchDequeueWindowCap = 400;

// How many jobs a batch dequeue may take in all. `asked` is the number when
// the call is made. A caller whose room grows while its call waits for the
// store (the poller: the pool empties the dispatch queue meanwhile) also
// gives `at_take`, which a SQL store asks again inside each queue's write
// transaction, once it holds the transaction (on SQLite, the file's write
// lock), for the number the whole call may have taken by then; the rest of
// that queue's walk, and the queues after it, go by the new number. A store
// whose dequeue is one exchange (Redis) takes `asked`. Given `most`, the
// most `at_take` can answer, PostgreSQL (whose BEGIN waits for nothing)
// sizes a queue's first read of candidates for it (at least `asked`) and
// asks once that read has come back.
struct DequeueLimit {
  size_t asked = 0;
  std::function<size_t()> at_take;
  size_t most = 0;  // 0: not known

  DequeueLimit(size_t n) : asked(n) {}  // NOLINT(google-explicit-constructor): a plain count
  DequeueLimit(size_t n, std::function<size_t()> fresh, size_t most_n = 0)
      : asked(n), at_take(std::move(fresh)), most(most_n) {}
};

// How a backend reads a window, in pieces as far as its walk gets: first
// the jobs wanted and this many more, then each read this many times the
// last, while the walk is still short. Passed-over candidates (waiting on
// dependencies) then cost the reads of the ones walked, not of the window.
inline constexpr int64_t kDequeueFirstReadSpare = 8;
inline constexpr int64_t kDequeueReadGrowth = 4;

// The error an expired candidate is archived with.
inline constexpr std::string_view kExpiredBeforeExecution = "expired before execution";

class DispatchOps {
 public:
  virtual ~DispatchOps() = default;

  // The next due job of the first queue that has one, in the order given,
  // now Running; none when no queue has one (an empty list touches no
  // store). Each queue is one unit. A failing cascade after an expiry puts
  // the job this call took back to Pending and is thrown; the expiries
  // stay.
  virtual std::optional<Job> dequeue_next(const std::vector<std::string>& queues, int64_t now,
                                          const NamespaceScope& scope, const DispatchOrder& order) const = 0;

  // Up to `limit` due jobs, in queue order and within a queue in the order
  // dequeue_next takes them, each now Running. The queues are visited in
  // order while jobs are still wanted; a queue's walk stops as soon as it
  // holds what is still wanted (later candidates, expired ones included,
  // are not looked at). A limit of 0 returns nothing without touching the
  // store.
  //
  // All or nothing towards the caller: when a queue's unit (or a cascade
  // after it) fails, the jobs already taken in this call are put back to
  // Pending with started_at cleared, each only while it is still Running
  // under this call's started_at, and the error is thrown (jobs nobody was
  // told about would otherwise stay Running without a claim). A failure of
  // that put-back is logged; the queue's error is thrown.
  virtual std::vector<Job> dequeue_batch(const std::vector<std::string>& queues, int64_t now,
                                         const NamespaceScope& scope, size_t limit,
                                         const DispatchOrder& order) const = 0;

  // dequeue_batch and claim_executions in one: each queue's unit also
  // claims the jobs it takes for `owner` at `now`, each with a fresh epoch,
  // so no job is ever Running untaken-by-claim between two units. Per job
  // taken, in dequeue_batch's order, the job with its epoch, or with none
  // when another claim already held it (the job stays taken, as after a
  // refused claim_executions). The put-back after a failure also removes
  // the claims this call wrote, each only while it is still that claim.
  virtual std::vector<ClaimedJob> dequeue_claim_batch(const std::vector<std::string>& queues, int64_t now,
                                                      const NamespaceScope& scope, const DequeueLimit& limit,
                                                      const DispatchOrder& order,
                                                      std::string_view owner) const = 0;

  // dequeue_next whose queue unit also claims the job it takes for `owner`
  // at `now`, as dequeue_claim_batch claims: the job with its epoch, or
  // with none when another claim already held it (the job stays taken).
  // The put-back after a failing cascade also removes the claim it wrote,
  // only while it is still that claim.
  virtual std::optional<ClaimedJob> dequeue_claim_next(const std::vector<std::string>& queues, int64_t now,
                                                       const NamespaceScope& scope, const DispatchOrder& order,
                                                       std::string_view owner) const = 0;

  // Claims a job's execution for `owner` at `now` with a fresh epoch: the
  // epoch, or none when another claim holds the job (the stored claim is
  // left as it was); losing is never an error.
  virtual std::optional<int64_t> claim_execution(std::string_view job_id, std::string_view owner,
                                                 int64_t now) const = 0;

  // Claims several jobs for `owner` at `now`, each with its own fresh
  // epoch, in one unit: per job id, in the order given, the epoch or none
  // (another claim holds it; the others go on). An id listed twice gets its
  // epoch at its first position only. Any other failure writes no claim
  // and is thrown. An empty list touches no store.
  virtual std::vector<std::optional<int64_t>> claim_executions(const std::vector<std::string>& job_ids,
                                                               std::string_view owner, int64_t now) const = 0;

  // Takes one token from the bucket `key`, refilled at `refill_rate` tokens
  // per second up to `max_tokens`, as of `now`; true when a token was
  // taken. One unit; concurrent takes of one bucket serialise.
  //
  // A missing bucket starts full. Every call refills with its own
  // max_tokens and refill_rate; the bucket records a capacity and rate for
  // inspection only, never read back: the SQL stores the first call's,
  // Redis the last call's.
  // level = min(tokens + refill_rate x elapsed / 1000, max_tokens), elapsed
  // being now - last_refill in ms, 0 when not positive (a clock stepping
  // back drains nothing); a NaN on either side of the min yields the other.
  // A token is taken when level >= 1; the bucket then stores level - 1,
  // else level, and last_refill = now in both cases.
  virtual bool take_rate_limit_token(std::string_view key, double max_tokens, double refill_rate,
                                     int64_t now) const = 0;

  // Running jobs of a task, in the caller's namespace read broadly
  // (without one, running jobs of every namespace count).
  virtual int64_t count_running_by_task(std::string_view task_name, const NamespaceScope& scope) const = 0;

  // Puts a job back to Pending due at `scheduled_at`, with started_at,
  // completed_at and error cleared, whatever its status; the namespace is
  // read broadly. Throws job_not_found with the id when no job matched. The
  // claim is not touched: callers release it first.
  virtual void reschedule_job(std::string_view job_id, int64_t scheduled_at,
                              const NamespaceScope& scope) const = 0;

  // Releases a job's claim, whoever holds it; a job without one is no
  // error. With a namespace nothing is released unless a job (live or
  // archived) of that namespace has the id.
  virtual void clear_execution_claim(std::string_view job_id, const NamespaceScope& scope) const = 0;

  // Removes the claim of one attempt (owner and epoch) if it is still the
  // job's claim; true when it went. For an attempt known to be over: its
  // claim would otherwise keep every later dispatch of the job from
  // claiming.
  virtual bool release_attempt_claim(std::string_view job_id, std::string_view owner,
                                     int64_t epoch) const = 0;

  // Hands back, in one unit, the jobs a stopping worker took and will not
  // finish. Each job that still runs the attempt given (the fence of
  // storage/ops/outcomes.h) goes back to Pending due at `now`, with
  // started_at, completed_at and error cleared and retry_count as it was,
  // and its claim removed; one with an error also gets that error recorded
  // for its attempt at `now` (readable among the job's errors). A job whose
  // attempt is over is left as it is. Returns the ids handed back, in the
  // order given. An empty list touches no store.
  virtual std::vector<std::string> put_back_attempts(const std::vector<AttemptPutBack>& attempts,
                                                     const NamespaceScope& scope, int64_t now) const = 0;
};

}  // namespace tarvel
