// InProcessTimeouts: the time-outs of the synchronous jobs the in-process
// pool runs on its threads, kept by the worker that runs them.
//
// A thread cannot be stopped, so at a job's deadline (its start on the
// thread plus its timeout) the attempt is ended for the queue instead, as
// the prefork watchdog does for a child it kills: the attempt's cancel flag
// is set (tarvel.context.is_cancel_requested() then answers true in the
// body, which may stop at its next check) and the failure "job timed out
// after {}ms" (timed out, retryable) is sent for that attempt. The body runs
// on, and keeps its thread and so its place in the pool's count, until it
// returns; what it reports then speaks for an attempt that is over, and the
// result handler drops it as superseded.
//
// The same holds for a coroutine task: its watch ends when its slot comes
// back (PyJobPermit), and a coroutine, like a thread, is not stopped.
//
// Thread-safety: watch() may be called from any thread, and a watch may end
// on any thread, also after the object is gone (it then ends nothing). The
// watcher thread is owned by the object and joined by its destructor; it
// never holds the set's mutex while it waits for the interpreter lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/channel.h"
#include "common/owned_thread.h"
#include "model/job.h"
#include "scheduler/job_result.h"

namespace tarvel::py {

class InProcessTimeouts {
 public:
  explicit InProcessTimeouts(Sender<JobResult> results);
  InProcessTimeouts(const InProcessTimeouts&) = delete;
  InProcessTimeouts& operator=(const InProcessTimeouts&) = delete;
  ~InProcessTimeouts();

  // Watches the attempt `attempt` of `job`, which starts now, until the
  // returned handle goes (null: a job without a timeout, not watched).
  std::shared_ptr<void> watch(const Job& job, const AttemptTag& attempt);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Watched {
    std::string job_id;
    std::string task_name;
    int32_t max_retries = 0;
    int64_t timeout_ms = 0;
    AttemptTag attempt;
    TimePoint started;
    TimePoint deadline;
  };
  // Shared with the handles, which may outlive the object.
  struct Set {
    std::mutex mutex;
    std::map<uint64_t, Watched> watched;  // guarded by mutex
    uint64_t next_ticket = 1;             // guarded by mutex
    // When the watcher looks next (set as it last looked, with the deadlines
    // it saw): a watch due sooner wakes it. Guarded by mutex.
    TimePoint next_look = TimePoint::min();
  };

  void run(const StopFlag& stop);
  void expire(const Watched& w);

  Sender<JobResult> results_;
  const std::shared_ptr<Set> set_;
  OwnedThread thread_;  // last: started once the rest is built
};

}  // namespace tarvel::py
