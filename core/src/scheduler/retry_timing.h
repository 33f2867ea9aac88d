// When a failed job runs again: the task's explicit delay for that attempt,
// else full-jitter exponential backoff with a cap.
#pragma once

#include <cstdint>

#include "scheduler/task_config.h"

namespace tarvel {

// The next run time after the failure of attempt `attempt` (the failed
// attempt's retry_count: 0 for the first run), given `now` and a uniform
// random draw:
//   - `retry_delays` present and attempt a valid index: now + that delay;
//   - otherwise the window base_delay_ms x 2^min(attempt, 30) (saturating),
//     capped at max_delay_ms; a cap of 0 or less retries at now, else
//     now + random % (cap + 1).
// Never fails; every sum saturates.
int64_t next_retry_at(const RetryPolicy& policy, int32_t attempt, int64_t now, uint64_t random);

}  // namespace tarvel
