// NativeAsyncPool: the in-process dispatch pool. A fixed set of `workers`
// threads take the jobs from the dispatch queue themselves. Synchronous
// tasks run on them; coroutine tasks are handed to the host's
// AsyncTaskExecutor, which runs them on its own event loop and reports
// through a PyResultSender.
//
// One thread at a time receives and hands over, in the order of the queue.
// A synchronous job runs on the thread that took it: the thread is its
// permit, and takes the next job only once the result is sent, so a job
// stays in the dispatch queue while every thread is busy. A coroutine job
// takes an async permit before it is handed on, wrapped in a PyJobPermit that
// the coroutine releases (or that comes back when the object is collected);
// while it waits for one it holds up every job behind it. When the queue
// closes (or a stop is requested) during that wait, or a stop was requested
// when a thread took a job, the job is not started but returned from run(),
// and the worker run puts it back.
//
// A thread keeps the interpreter lock from one synchronous job to the next
// while the next is already waiting in the queue and no native thread but
// the pool's own asks for the lock (the result loop, say); otherwise it
// gives the lock up between jobs. The pool's other threads then wait for
// the lock with the job they took until it is given up, or until the
// interpreter's switch interval makes the holder give it up.
//
// Every result is tagged with the attempt the job was received as (retry
// count and the claim epoch of its lease), so the result handler writes it
// only while that attempt is the job's current one. A synchronous job with a
// timeout is failed as timed out at its deadline by the pool's watcher
// (in_process_timeouts.h); its thread keeps its permit until the body
// returns, so no more bodies run than there are permits. A coroutine task
// is watched the same way until its permit comes back, and its permit
// carries its attempt to the reports of the host's executor.
//
// Fields: all constant after construction except stopping_ (atomic) and
// lease_table_ (lease_mutex_). The host objects are released with the
// interpreter lock (DeferredRef).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "binding/ref.h"
#include "worker_run/in_process_timeouts.h"
#include "common/semaphore.h"
#include "worker/dispatch_pool.h"

namespace tarvel::py {

class NativeAsyncPool final : public DispatchPool {
 public:
  NativeAsyncPool(DeferredRef registry, DeferredRef retry_filters, DeferredRef executor, DeferredRef worker_steps,
                  size_t sync_permits, size_t async_permits);

  std::deque<Job> run(Receiver<Job> dispatch, Sender<JobResult> results) override;
  void request_stop() noexcept override { stopping_.store(true, std::memory_order_seq_cst); }
  // A running in-process job cannot be interrupted: this does nothing. The
  // worker run's cancel watch sets the attempt's flag in its context
  // instead (host_cancel.h), which the task reads.
  void cancel_job(std::string_view) noexcept override {}
  // Read as each job is received: its result carries the claim it ran under.
  void attach_lease_table(std::shared_ptr<LeaseTable> table) noexcept override;

 private:
  // Whether the registered task is a coroutine task (`_tarvel_is_async`
  // True; an unreadable flag counts as false); absent when no task of that
  // name is registered, which runs the job as synchronous. Lock held.
  std::optional<bool> is_async_task(const std::string& task_name) const;
  // Hands the job to the executor with a permit that carries its attempt
  // and its time-out watch; a failure is sent as a retryable result.
  void submit_async(const Job& job, const AttemptTag& attempt, std::shared_ptr<void> watch, Permit permit,
                    Sender<JobResult>& results) const;
  // The attempt `job` is: its retry count and the claim epoch of its lease.
  AttemptTag attempt_of(const Job& job) const;
  // A permit of `slots` for a job taken from `dispatch`; none once the queue
  // closed or a stop was requested while the job waited for it.
  std::optional<Permit> place_for(Semaphore& slots, const Receiver<Job>& dispatch) const;

  // What the threads of one run share: the turn to receive, and the jobs
  // they took and did not start.
  struct Unstarted {
    std::mutex receive_mutex;  // held by the thread that receives and hands over
    std::mutex mutex;
    std::deque<Job> jobs;  // guarded by mutex
  };
  // One thread's loop: takes jobs from `dispatch` until it is closed and
  // drained or a stop is requested.
  void serve(Receiver<Job>& dispatch, Sender<JobResult>& results, Semaphore& async_slots,
             InProcessTimeouts& timeouts, Unstarted& unstarted);

  const DeferredRef registry_;
  const DeferredRef retry_filters_;
  const DeferredRef executor_;
  const DeferredRef worker_steps_;
  const size_t sync_permits_;
  const size_t async_permits_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lease_mutex_;
  std::shared_ptr<LeaseTable> lease_table_;  // guarded by lease_mutex_
};

}  // namespace tarvel::py
