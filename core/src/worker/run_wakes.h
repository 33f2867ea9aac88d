// How a job made through a queue in this process reaches that queue's
// running workers at once. A worker's poller sleeps between passes (up to
// 200 ms once it has found nothing a few times); a job enqueued meanwhile by
// another process waits for that timer. A job enqueued in the worker's own
// process (a host thread of it, the workflow tracker) need not: the enqueue
// wakes the scheduler loop of each running worker of the queue, and its next
// pass takes the job.
//
// Only a worker with room wakes: one at its in-flight cap dispatches nothing
// anyway, and each job it finishes wakes its loop by itself. Wakes between
// two passes merge into one (the scheduler's wake-up holds a single permit),
// so an enqueue loop costs the worker at most one extra pass per pass.
//
// Thread-safety: every member may be called from any thread; the mutex is
// held only to copy or change the set, never across a notify.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "scheduler/scheduler.h"

namespace tarvel {

// The schedulers of a queue's running workers. Several runs of one queue may
// run at once: each adds its scheduler when it starts and removes only its
// own when it stops.
class RunWakeSet {
 public:
  void add(std::shared_ptr<Scheduler> scheduler) {
    if (!scheduler) return;
    std::lock_guard<std::mutex> lock(mutex_);
    schedulers_.push_back(std::move(scheduler));
  }

  // Removes `scheduler` (one entry of it); the others stay.
  void remove(const Scheduler* scheduler) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(schedulers_.begin(), schedulers_.end(),
                           [&](const std::shared_ptr<Scheduler>& s) { return s.get() == scheduler; });
    if (it != schedulers_.end()) schedulers_.erase(it);
  }

  // Wakes the loop of every scheduler in the set that has room for a job.
  void wake() const noexcept {
    std::vector<std::shared_ptr<Scheduler>> targets;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      if (schedulers_.empty()) return;
      targets = schedulers_;
    } catch (...) {
      return;  // out of memory copying the set: the pollers' timers still find the job
    }
    for (const std::shared_ptr<Scheduler>& s : targets) {
      const std::optional<uint64_t> headroom = s->in_flight_headroom();
      if (!headroom || *headroom > 0) s->wake_up().notify();
    }
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return schedulers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Scheduler>> schedulers_;  // guarded by mutex_
};

// A run's scheduler in its queue's set while the run lasts.
class RunWakeEntry {
 public:
  RunWakeEntry(std::shared_ptr<RunWakeSet> set, std::shared_ptr<Scheduler> scheduler)
      : set_(std::move(set)), scheduler_(scheduler.get()) {
    set_->add(std::move(scheduler));
  }
  RunWakeEntry(const RunWakeEntry&) = delete;
  RunWakeEntry& operator=(const RunWakeEntry&) = delete;
  ~RunWakeEntry() { set_->remove(scheduler_); }

 private:
  std::shared_ptr<RunWakeSet> set_;
  const Scheduler* scheduler_;
};

}  // namespace tarvel
