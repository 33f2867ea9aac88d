/*
 * Computes a failed job's next run time: an explicit per-attempt delay when one exists, else
 * capped, full-jitter exponential backoff.
 */
#include "scheduler/retry_timing.h"

#include <algorithm>

#include "common/checked.h"

namespace tarvel {

int64_t next_retry_at(const RetryPolicy& policy, int32_t attempt, int64_t now, uint64_t random) {
  if (policy.retry_delays && attempt >= 0 && static_cast<size_t>(attempt) < policy.retry_delays->size()) {
    return saturating_add(now, (*policy.retry_delays)[static_cast<size_t>(attempt)]);
  }
  const int shift = std::clamp<int32_t>(attempt, 0, 30);
  // With base 1000, attempt 3 and max 5000, the window is 8000, the cap is 5000, and the delay is
  // random % 5001.
  const int64_t window = saturating_mul(policy.base_delay_ms, int64_t{1} << shift);
  const int64_t cap = std::min(policy.max_delay_ms, window);
  if (cap <= 0) return now;
  const uint64_t span = static_cast<uint64_t>(cap) + 1;  // cap < 2^63, so no wrap
  return saturating_add(now, static_cast<int64_t>(random % span));
}

}  // namespace tarvel
