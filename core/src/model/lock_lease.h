// The lease of a named lock: positive time-to-live, and an expiry that
// never wraps.
#pragma once

#include <cstdint>

#include "common/checked.h"
#include "common/error.h"

namespace tarvel {

// The queue API's rule, applied before any store is asked: a lease of 0 ms
// or less is refused with "ttl_ms must be positive".
inline void check_lock_ttl(int64_t ttl_ms) {
  if (ttl_ms <= 0) throw QueueError::unavailable("ttl_ms must be positive");
}

// The expiry of a lease taken or extended at `now`: now + ttl_ms, saturating
// at the largest instant, so a huge ttl never reads as already lapsed.
constexpr int64_t lock_expiry(int64_t now, int64_t ttl_ms) noexcept {
  return saturating_add(now, ttl_ms);
}

}  // namespace tarvel
