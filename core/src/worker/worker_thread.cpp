#include "worker/worker_thread.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/owned_thread.h"
#include "common/wait_any.h"
#include "scheduler/poller.h"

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
  for (;;) {
    const Clock::TimePoint deadline = scheduler.clock().monotonic_now() + interval;
    const std::optional<size_t> event = wait_any(scheduler.clock(), events, deadline, scheduler.random());
    if (event == std::optional<size_t>(0)) break;
    const bool dispatched = steps.poll(scheduler, dispatch);
    if (dispatched) {
      while (steps.poll(scheduler, dispatch)) {
      }
    }
    const bool maintained = steps.maintain(scheduler, counters);
    interval = next_scheduler_interval(interval, base, dispatched || maintained);
  }
  // `dispatch` goes with this frame, closing the queue for the pool.
}

namespace {

void run_pool(std::shared_ptr<DispatchPool> pool, Receiver<Job> dispatch, Sender<JobResult> results) noexcept {
  try {
    pool->run(std::move(dispatch), std::move(results));
  } catch (const std::exception& e) {
    log_error(kWorkerLogTarget, "tarvel: the dispatch pool stopped by an error: {}", e.what());
  } catch (...) {
    log_error(kWorkerLogTarget, "tarvel: the dispatch pool stopped by an unknown error");
  }
}

}  // namespace

void worker_thread_main(WorkerHandover handover, const SchedulerLoopSteps& steps) noexcept {
  try {
    if (handover.push_dispatch) {
      log_debug("tarvel_core::scheduler",
                "push dispatch requested but this build lacks the 'push-dispatch' feature; falling back "
                "to polling");
    }
    std::thread pool_thread;
    try {
      pool_thread = std::thread(run_pool, handover.pool, std::move(handover.dispatch_receiver),
                                std::move(handover.results));
    } catch (const std::system_error& e) {
      // Nothing runs: the handover goes with this frame, closing the queue.
      log_error(kWorkerLogTarget, "tarvel: failed to start the worker's pool thread: {}", e.what());
      return;
    }
    handover.pool.reset();
    try {
      set_current_thread_name("tarvel-worker");
      scheduler_loop(*handover.scheduler, std::move(handover.dispatch_sender), steps);
    } catch (const std::exception& e) {
      log_error(kWorkerLogTarget, "tarvel: the scheduler loop stopped by an error: {}", e.what());
    } catch (...) {
      log_error(kWorkerLogTarget, "tarvel: the scheduler loop stopped by an unknown error");
    }
    // A loop that failed still closes the queue, so the pool can end.
    handover.dispatch_sender = Sender<Job>();
    pool_thread.join();
  } catch (...) {
    // Only a failed join lands here, which a joinable thread rules out.
  }
}

WorkerThread::WorkerThread(WorkerHandover handover, SchedulerLoopSteps steps)
    : finished_(std::make_shared<std::atomic<bool>>(false)) {
  thread_ = std::thread([finished = finished_, handover = std::move(handover), steps = std::move(steps)]() mutable {
    worker_thread_main(std::move(handover), steps);
    finished->store(true, std::memory_order_release);
  });
}

void WorkerThread::join() noexcept {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    try {
      thread_.join();
    } catch (...) {
    }
  }
}

}  // namespace tarvel
