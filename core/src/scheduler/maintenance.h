// The maintenance tick: the housekeeping pass the scheduler loop runs once
// after the poller ticks of each wake-up. Four counters, owned by the loop
// and 0 when it starts, select the duties; each pass adds 1 to each
// (wrapping) and reduces it modulo its interval (when not 0), and a duty
// runs on a pass where its counter is then 0. In this order:
//
//   reap_ticks      (reap_interval, default 100): expiry of pending jobs,
//                   expired locks, stale claims, timed-out jobs, orphans
//   periodic_ticks  (60): the periodic check
//   cleanup_ticks   (cleanup_interval, default 1200): the retention pass
//   dlq_ticks       (60): the dead-letter auto-retry, when a delay is set
//
// Apart from the counters, the vacuum of `jobs` (storage_vacuum_jobs; it
// does something on PostgreSQL only) runs on the first pass and then on the
// first pass at least kJobsVacuumIntervalMs after the one before, by the
// scheduler's clock: often enough that a drain does not walk more than a few
// thousand dead entries of the dequeue index, while each run costs about a
// scan of the pages that changed since the last.
//
// Taking jobs over. A job that ran out of time, or whose claim is held by an
// owner that is not live, or that runs without any claim for more than
// 30 s, is failed through the result handler; the pass writes only the
// claim and the in-flight entry. Several schedulers may list the same job,
// so each first takes the attempt over by compare-and-set, and only the one
// that wins tracks it under the new epoch and hands it to the result
// handler:
//   timed out   the claim moves to the taker while it is still a claim taken
//               by the job's deadline (a dispatch claims at the dequeue's
//               instant, a take-over stamps its own now, past the deadline),
//               or is inserted when the job has none; the dispatcher's own
//               scheduler takes part like any other
//   orphaned    the claim moves while the dead owner listed still holds it
//   unclaimed   a claim insert
// The original attempt's late result then finds its claim gone and is
// dropped as superseded; no attempt is failed twice.
//
// The live owners are the workers heard from within 30 s and this
// scheduler's own claim owner; a run that claims under its registered
// worker id keeps its claims live for every other scheduler. A scheduler
// that runs for a registered worker judges no owner dead while that
// worker's contact with the store is in its grace (worker_presence.h).
//
// Never throws: every failure is logged and the pass goes on.
#pragma once

#include <cstdint>

#include "scheduler/scheduler.h"

namespace tarvel {

struct MaintenanceCounters {
  uint32_t reap_ticks = 0;
  uint32_t periodic_ticks = 0;
  uint32_t cleanup_ticks = 0;
  uint32_t dlq_ticks = 0;
  int64_t next_vacuum_at = 0;  // by the scheduler's clock; 0: the first pass
};

inline constexpr int64_t kClaimPurgeAgeMs = 3600000;
inline constexpr int64_t kLiveWorkerWindowMs = 30000;
inline constexpr int64_t kUnclaimedRunningMs = 30000;
inline constexpr int64_t kDlqAutoRetryBatch = 50;
inline constexpr int64_t kJobsVacuumIntervalMs = 5000;

// One pass. True exactly when the periodic check ran and its listing of
// due schedules succeeded.
bool maintenance_tick(Scheduler& scheduler, MaintenanceCounters& counters);

// Whether an automatic retry passes over a dead letter with this error:
// those shed by CoDel ("codel:") or by a rate limit ("rate_limit:").
bool dlq_auto_retry_skips(const std::optional<std::string>& error);

}  // namespace tarvel
