// The waits of a run's result loop: the outcomes of the pool reach the
// host's thread through the result channel, and the loop takes them in
// batches, so that the result handler can record every success of a batch
// in one storage call.
//
// Each pass waits at most kResultWait, which bounds how late a stop request,
// a host signal or the end of the run's threads is noticed.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/channel.h"
#include "scheduler/job_result.h"
#include "worker/run_control.h"

namespace tarvel {

inline constexpr std::chrono::milliseconds kResultWait{100};

enum class ResultWaitKind : uint8_t {
  Results,       // `batch` holds at least one result
  Shutdown,      // a stop was requested (checked before waiting)
  TimedOut,      // nothing came within the wait
  Disconnected,  // every sender is gone and nothing is buffered
};

struct ResultWait {
  ResultWaitKind kind = ResultWaitKind::TimedOut;
  // The first result and every one already waiting behind it, in arrival
  // order.
  std::vector<JobResult> batch;
};

// The looping pass: Shutdown at once when requested, else a wait.
ResultWait wait_for_results(RunControl& control, Receiver<JobResult>& results,
                            std::chrono::milliseconds timeout = kResultWait);

// The draining pass: the same wait without the stop check.
ResultWait drain_wait_for_results(Receiver<JobResult>& results, std::chrono::milliseconds timeout = kResultWait);

// Whole seconds elapsed since `start` have reached `limit_secs`.
bool drain_expired(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now,
                   uint64_t limit_secs);

}  // namespace tarvel
