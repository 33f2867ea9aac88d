// The scheduler loop of a worker run (worker_run.h owns the thread it runs
// on): it claims due jobs and sends them into the dispatch queue, where the
// run's pool takes them. It ends only on the scheduler's shutdown notify.
//
// The first pass runs as the loop starts, unless the shutdown notify was
// given before: a worker started beside due jobs takes them at once. After
// each pass, a wait takes the first of three events, checked from a random one of
// them on, so none is favoured when several are ready: the shutdown notify
// (leave), the wake-up notify, a timer of the current interval. On a
// wake-up or the timer the loop runs poller ticks while they dispatch, then
// one maintenance pass; the interval goes back to the base (the scheduler's
// poll interval) after a pass whose first tick or whose maintenance did
// work, and otherwise doubles up to 200 ms. A notice given while a pass
// runs is a stored permit, seen at the next wait. Besides the scheduler's
// own notices, the pool gives a wake-up whenever its receive leaves the
// dispatch queue half empty after it was fuller: a loop that stopped on a
// full queue refills it then rather than a timer later.
//
// Faults: the ticks log their own errors and never throw; what escapes the
// loop ends it (the run logs it), and the run then closes the queue.
#pragma once

#include <chrono>
#include <functional>

#include "common/channel.h"
#include "model/job.h"
#include "scheduler/maintenance.h"
#include "scheduler/scheduler.h"

namespace tarvel {

inline constexpr std::chrono::milliseconds kMaxSchedulerInterval{200};
inline constexpr const char* kWorkerLogTarget = "_tarvel::py_queue::worker";

// The two steps of a pass; tests count passes through them.
struct SchedulerLoopSteps {
  std::function<bool(Scheduler&, Sender<Job>&)> poll;
  std::function<bool(Scheduler&, MaintenanceCounters&)> maintain;
};
SchedulerLoopSteps default_loop_steps();

// The next wait's interval after a pass (see above).
std::chrono::milliseconds next_scheduler_interval(std::chrono::milliseconds current,
                                                  std::chrono::milliseconds base, bool did_work);

// Runs until the scheduler's shutdown notify; then drops `dispatch`.
void scheduler_loop(Scheduler& scheduler, Sender<Job> dispatch, const SchedulerLoopSteps& steps);

}  // namespace tarvel
