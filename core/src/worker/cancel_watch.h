// CancelWatch: how the jobs a worker runs learn that they were asked to stop.
//
// A cancel request is stored on the job by whoever asks, from any process
// (storage_request_cancel); nothing else tells the worker that runs the job.
// So the worker reads the requests itself: every kCancelWatchPeriod, while
// its scheduler holds jobs (the in-flight set), one storage read asks which
// of them are flagged (storage_cancel_requested_among), whatever their
// number, and each flagged attempt is handed to the pool's `deliver`:
//   - the prefork pool forwards it to the child that runs the job (a cancel
//     frame through its cancel router), which interrupts the task;
//   - the in-process pool sets the attempt's flag in the host's job context,
//     which tarvel.context.is_cancel_requested() answers from, as the
//     time-out watcher does (a thread or a coroutine is not interrupted).
// The jobs are never read one by one, and no task's check of its flag
// reads the store.
//
// Each attempt is delivered once. `deliver` answers whether the request
// reached the attempt; one that did not (still waiting in the dispatch
// queue or for a free child, or not yet in its context) is offered again at
// the next read for as long as the job is held. The stored request survives
// a retry (only a requeue withdraws it), so a later attempt of the job is
// delivered as soon as it runs.
//
// A read that fails is logged once per run of failures ("cancel watch
// could not read the cancel requests of {} job(s): {}", warning) and the
// watch goes on at the next period.
//
// Thread-safety: poll() belongs to one thread at a time (the watch's own);
// the scheduler and `deliver` are called from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "common/owned_thread.h"
#include "scheduler/scheduler.h"

namespace tarvel {

inline constexpr std::chrono::milliseconds kCancelWatchPeriod{250};

// Hands the request to the attempt `attempt` (the job's retry count at
// dispatch) of the job; true when it reached that attempt. Must not throw.
using CancelDelivery = std::function<bool(const std::string& job_id, int32_t attempt)>;

class CancelWatch {
 public:
  CancelWatch(Scheduler& scheduler, CancelDelivery deliver);

  // One read and its deliveries; returns how many attempts it delivered.
  size_t poll();

  // The thread body: poll() every kCancelWatchPeriod of the scheduler's
  // clock until a stop.
  void run(const StopFlag& stop);

 private:
  Scheduler& scheduler_;
  const CancelDelivery deliver_;
  // The held attempts whose request reached them; pruned as they leave.
  std::set<std::pair<std::string, int32_t>> delivered_;
  bool failing_ = false;
};

}  // namespace tarvel
