// The run-control record of one queue's worker runs: how many run at once,
// and whether a stop was asked of them. Shared by the queue handle and every
// run it starts; the mutex guards both fields.
//
// A stop request is held until the runs it was aimed at have finished: only
// the last run out clears it, so the next run starts unstopped, and a run
// still starting (registered by begin_run) is not missed.
#pragma once

#include <cstdint>
#include <mutex>

namespace tarvel {

struct RunControl {
  std::mutex mutex;
  uint64_t live_runs = 0;           // guarded by mutex
  bool shutdown_requested = false;  // guarded by mutex

  void begin_run() {
    std::lock_guard<std::mutex> lock(mutex);
    ++live_runs;
  }

  // One run fewer (not below 0); the last one out clears the request.
  void end_run() {
    std::lock_guard<std::mutex> lock(mutex);
    if (live_runs <= 1) shutdown_requested = false;
    if (live_runs > 0) --live_runs;
  }

  void request_shutdown() {
    std::lock_guard<std::mutex> lock(mutex);
    shutdown_requested = true;
  }

  bool is_shutdown_requested() {
    std::lock_guard<std::mutex> lock(mutex);
    return shutdown_requested;
  }
};

}  // namespace tarvel
