// DispatchPool: what runs a worker's claimed jobs. A worker run
// (worker_run.h) hands a pool the receiving end of the dispatch queue and a
// sending end of the result channel; the pool runs each job it receives and
// reports exactly one JobResult per job it ran, except a job it stopped as
// it ended (a killed child process): that one it does not report, and the
// run puts it back. The in-process pool and the pool of child processes
// implement it.
//
// Ending: a pool of a worker run learns that no more jobs come from the
// closing of the dispatch queue (the scheduler loop closes it when it ends);
// request_stop() is for owners that end a pool without closing its queue.
//
// Thread-safety: run() is called once, on the run's pool thread; every
// other member may be called from any thread at any time, and never waits.
// A pool is shared (std::shared_ptr) by the run's pool thread, the run, the
// host that made it and the queue's cancel notifiers.
#pragma once

#include <deque>
#include <memory>
#include <string_view>

#include "common/channel.h"
#include "model/job.h"
#include "scheduler/job_result.h"
#include "scheduler/lease_table.h"
#include "worker/cancel_notifier.h"

namespace tarvel {

class DispatchPool : public CancelNotifier {
 public:
  // Serves `dispatch` until it is closed and drained or the pool decides to
  // stop, sending outcomes through `results`; returns when done, with the
  // jobs it took and did not start because the queue closed (or a stop was
  // requested) while they waited for a place: the run puts those back. Jobs
  // handed elsewhere (threads, children, an event loop) may still report
  // after it returns, through clones of `results`.
  virtual std::deque<Job> run(Receiver<Job> dispatch, Sender<JobResult> results) = 0;

  // Sets the pool's stopping flag; a second call leaves it set.
  virtual void request_stop() noexcept = 0;

  // Asks the pool to cancel the job if it runs it; a pool that cannot
  // interrupt a job does nothing.
  virtual void cancel_job(std::string_view job_id) noexcept = 0;

  // Does nothing, in every pool.
  virtual void noop() noexcept {}

  // The table of current execution leases, filled by the scheduler as it
  // dispatches; a pool that checks leases keeps the latest table given.
  virtual void attach_lease_table(std::shared_ptr<LeaseTable> table) noexcept = 0;

  void notify_cancel(std::string_view job_id) noexcept final { cancel_job(job_id); }
};

}  // namespace tarvel
