// The worker thread of a run: the scheduler loop and the pool, side by side.
//
//   WorkerThread worker(WorkerHandover{results, scheduler, dispatch_tx, pool, dispatch_rx});
//   ... scheduler->shutdown().notify(); worker.join();
//
// The thread runs the scheduler loop itself and starts one more thread for
// the pool's run(). The loop claims due jobs and sends them into the
// dispatch queue; the pool takes them from it. The loop ends only on the
// scheduler's shutdown notify; it then drops its dispatch sender, which
// closes the queue, and the pool ends after the jobs still buffered. The
// thread ends when both have ended.
//
// Scheduler loop. Each wait takes the first of three events, checked from a
// random one of them on, so none is favoured when several are ready: the
// shutdown notify (leave), the wake-up notify, a timer of the current
// interval. On a wake-up or the timer the loop runs poller ticks while they
// dispatch, then one maintenance pass; the interval goes back to the base
// (the scheduler's poll interval) after a pass whose first tick or whose
// maintenance did work, and otherwise doubles up to 200 ms. A notice given
// while a pass runs is a stored permit, seen at the next wait. Besides the
// scheduler's own notices, the pool gives a wake-up whenever its receive
// leaves the dispatch queue half empty after it was fuller: a loop that
// stopped on a full queue refills it then rather than a timer later.
//
// Faults: the ticks log their own errors and never throw; anything that
// escapes the loop or the pool ends that side only (logged), and the other
// side goes on: a dead loop closes the dispatch queue, a dead pool leaves
// later sends failing until the shutdown ends the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/channel.h"
#include "model/job.h"
#include "scheduler/job_result.h"
#include "scheduler/maintenance.h"
#include "scheduler/scheduler.h"
#include "worker/dispatch_pool.h"

namespace tarvel {

inline constexpr std::chrono::milliseconds kMaxSchedulerInterval{200};
inline constexpr const char* kWorkerLogTarget = "_tarvel::py_queue::worker";

// What a run moves into its worker thread.
struct WorkerHandover {
  Sender<JobResult> results;          // for the pool
  std::shared_ptr<Scheduler> scheduler;
  Sender<Job> dispatch_sender;        // for the loop; its drop closes the queue
  std::shared_ptr<DispatchPool> pool;
  Receiver<Job> dispatch_receiver;    // for the pool
  bool push_dispatch = false;
};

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

// The whole body of the worker thread. Never throws.
void worker_thread_main(WorkerHandover handover, const SchedulerLoopSteps& steps) noexcept;

class WorkerThread {
 public:
  // Starts the thread; throws std::system_error when it cannot be started
  // (the handover is then dropped: the dispatch queue closes).
  explicit WorkerThread(WorkerHandover handover, SchedulerLoopSteps steps = default_loop_steps());
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { join(); }

  // Whether the body has returned (both sides ended).
  bool finished() const noexcept { return finished_->load(std::memory_order_acquire); }

  // Waits for the thread. Idempotent.
  void join() noexcept;

  // Lets the thread run on unowned; it ends on its own (after the
  // scheduler's shutdown notify). join() then does nothing.
  void detach() noexcept {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;
};

}  // namespace tarvel
