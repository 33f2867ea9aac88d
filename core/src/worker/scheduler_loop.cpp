#include "worker/scheduler_loop.h"

#include <algorithm>
#include <optional>

#include "common/wait_any.h"
#include "scheduler/poller.h"
#include "scheduler/stage_trace.h"

namespace tarvel {

SchedulerLoopSteps default_loop_steps() {
  return SchedulerLoopSteps{
      [](Scheduler& s, Sender<Job>& dispatch) { return poller_tick(s, dispatch); },
      [](Scheduler& s, MaintenanceCounters& counters) { return maintenance_tick(s, counters); },
  };
}

std::chrono::milliseconds next_scheduler_interval(std::chrono::milliseconds current,
                                                  std::chrono::milliseconds base, bool did_work) {
  if (did_work) return base;
  // Intervals are small (the cap is 200 ms), so doubling cannot overflow;
  // the cap also holds a base above it down after the first idle pass.
  const std::chrono::milliseconds doubled = current > kMaxSchedulerInterval ? current : current * 2;
  return std::min(doubled, kMaxSchedulerInterval);
}

void scheduler_loop(Scheduler& scheduler, Sender<Job> dispatch, const SchedulerLoopSteps& steps) {
  stage_run_mark(RunPoint::LoopBegan);
  MaintenanceCounters counters;
  const std::chrono::milliseconds base = scheduler.settings().poll_interval;
  std::chrono::milliseconds interval = base;
  Notify* const events[] = {&scheduler.shutdown(), &scheduler.wake_up()};
  // The poller stops offering when the dispatch queue is full; the pool may
  // empty it long before the timer ends, so its receives wake the loop.
  dispatch.set_room_notify(&scheduler.wake_up());
  struct ClearRoomNotify {
    Sender<Job>& dispatch;
    ~ClearRoomNotify() { dispatch.set_room_notify(nullptr); }
  } clear_room_notify{dispatch};
  // The first pass runs at once: a worker that starts beside waiting jobs
  // takes them without a timer's wait. A shutdown given before the loop
  // began still ends it before any pass.
  bool first = true;
  for (;;) {
    if (first) {
      first = false;
      if (scheduler.shutdown().try_take()) break;
    } else {
      const Clock::TimePoint deadline = scheduler.clock().monotonic_now() + interval;
      const std::optional<size_t> event = wait_any(scheduler.clock(), events, deadline, scheduler.random());
      if (event == std::optional<size_t>(0)) break;
    }
    const bool dispatched = steps.poll(scheduler, dispatch);
    if (dispatched) {
      while (steps.poll(scheduler, dispatch)) {
      }
    }
    const bool maintained = steps.maintain(scheduler, counters);
    interval = next_scheduler_interval(interval, base, dispatched || maintained);
  }
  // `dispatch` goes with this frame; the last handle to go closes the queue.
}

}  // namespace tarvel
