// The run-control record of one queue's worker runs: how many run at once,
// and whether a stop was asked of them. Shared by the queue handle and every
// run it starts; the mutex guards both fields.
//
// A stop request is held until the runs it was aimed at have finished: only
// the last run out clears it, so the next run starts unstopped, and a run
// still starting (registered by begin_run) is not missed.
//
// A run that waits on something besides the flag (its result loop waits for
// results) adds a wake for as long as it looks at the flag; a stop request
// calls each, so the run sees it at once rather than at the end of its wait.
// A wake is called with the mutex held: it must not call back into this
// record, and must not throw.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvel {

struct RunControl {
  std::mutex mutex;
  uint64_t live_runs = 0;           // guarded by mutex
  bool shutdown_requested = false;  // guarded by mutex
  std::vector<std::pair<const void*, std::function<void()>>> stop_wakes;  // guarded by mutex; keyed by run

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
    for (const auto& [run, wake] : stop_wakes) wake();
  }

  void add_stop_wake(const void* run, std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex);
    stop_wakes.emplace_back(run, std::move(wake));
  }

  // Once this returns, the run's wake is not called any more.
  void remove_stop_wake(const void* run) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(stop_wakes, [&](const auto& entry) { return entry.first == run; });
  }

  bool is_shutdown_requested() {
    std::lock_guard<std::mutex> lock(mutex);
    return shutdown_requested;
  }
};

}  // namespace tarvel
