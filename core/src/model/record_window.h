// The time window of the record reads (task metrics, task logs) as the
// queue API takes it.
#pragma once

#include <cstdint>

#include "common/checked.h"

namespace tarvel {

// The oldest instant of a window reaching `since_seconds` back from `now`:
// now - since_seconds * 1000, each step saturating. A huge positive window
// reaches back to about -2^63 (everything); a huge negative one puts the
// cut-off at the largest instant (nothing).
constexpr int64_t window_cutoff(int64_t now, int64_t since_seconds) noexcept {
  return saturating_sub(now, saturating_mul(since_seconds, int64_t{1000}));
}

}  // namespace tarvel
