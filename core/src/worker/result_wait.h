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
#include <functional>
#include <vector>

#include "common/channel.h"
#include "scheduler/job_result.h"
#include "worker/run_control.h"

namespace tarvel {

inline constexpr std::chrono::milliseconds kResultWait{100};

// How long the result loop goes on gathering a batch after its first
// result, while more jobs are in flight than the batch holds and the batch
// is smaller than the channel's capacity (gather_results). Each batch is one
// completion transaction, and on SQLite the poller's dequeue holds the
// file's write lock about this long, so results that come meanwhile ride
// in the same transaction instead of the next one.
inline constexpr std::chrono::microseconds kResultGather{300};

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

// Appends to `batch` the results that arrive before `until`, in arrival
// order, for as long as `more_coming(batch.size())` holds and the batch is
// smaller than `limit`. Returns as soon as either stops holding, at the
// deadline, or when the channel is closed (what it buffered is taken).
void gather_results(Receiver<JobResult>& results, std::vector<JobResult>& batch, size_t limit,
                    std::chrono::steady_clock::time_point until,
                    const std::function<bool(size_t)>& more_coming);

// Whole seconds elapsed since `start` have reached `limit_secs`.
bool drain_expired(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now,
                   uint64_t limit_secs);

}  // namespace tarvel
