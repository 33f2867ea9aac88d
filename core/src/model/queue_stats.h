// QueueStats: the job counts of one scope (every job, one queue, or one
// queue among all), one signed 64-bit count per status code in code order.
#pragma once

#include <cstdint>

#include "model/job.h"

namespace tarvel {

struct QueueStats {
  int64_t pending = 0;    // 0 Pending
  int64_t running = 0;    // 1 Running
  int64_t completed = 0;  // 2 Complete
  int64_t failed = 0;     // 3 Failed
  int64_t dead = 0;       // 4 Dead
  int64_t cancelled = 0;  // 5 Cancelled

  // The count of one status code; nullptr for a code outside 0..5, which
  // a count ignores.
  int64_t* count_of(int32_t code) noexcept {
    switch (code) {
      case 0:
        return &pending;
      case 1:
        return &running;
      case 2:
        return &completed;
      case 3:
        return &failed;
      case 4:
        return &dead;
      case 5:
        return &cancelled;
      default:
        return nullptr;
    }
  }

  bool operator==(const QueueStats&) const = default;
};

}  // namespace tarvel
