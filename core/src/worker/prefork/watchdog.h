// The two threads of a running prefork pool that act on children from
// outside its run thread.
//
// The cancel router forwards each job id that arrives on the cancel channel
// as a cancel frame to the child whose slot holds that job; a job no child
// runs is dropped. It ends when the channel is closed and drained.
//
// The watchdog wakes every 250 ms and takes every slot whose deadline has
// passed: it kills that child, and reports the job as a retryable failure
// with timed-out set ("job timed out after {}ms"). Taking the slot decides
// the race with the child's reader: only one of them finds the job.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/channel.h"
#include "common/owned_thread.h"
#include "scheduler/job_result.h"
#include "worker/prefork/run_state.h"

namespace tarvel {

inline constexpr std::chrono::milliseconds kWatchdogSweep{250};
inline constexpr size_t kCancelChannelCapacity = 1024;

// One sweep at `now`: kills and reports every child whose job is past its
// deadline. Returns false when the result channel is closed.
bool prefork_watchdog_sweep(PreforkRunState& state, Sender<JobResult>& results, MonoTime now);

// Starts the watchdog thread ("tarvel-prefork-watchdog").
OwnedThread spawn_prefork_watchdog(std::shared_ptr<PreforkRunState> state, Sender<JobResult> results);

// Starts the cancel router ("tarvel-prefork-cancel-router") on `cancels`.
OwnedThread spawn_prefork_cancel_router(std::shared_ptr<PreforkRunState> state, Receiver<std::string> cancels);

}  // namespace tarvel
