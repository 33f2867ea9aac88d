// The run-control record of one queue's worker runs: how many run at once,
// and whether a stop was asked of them. Shared by the queue handle and every
// run it starts; the mutex guards both fields.
#pragma once

#include <cstdint>
#include <mutex>

namespace tarvel {

struct RunControl {
  std::mutex mutex;
  uint64_t live_runs = 0;           // guarded by mutex
  bool shutdown_requested = false;  // guarded by mutex
};

}  // namespace tarvel
