#include "model/host_seconds.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "common/checked.h"
#include "common/error.h"

namespace tarvel {

namespace {

// The largest number of seconds whose milliseconds could still fit a signed
// 64-bit value: INT64_MAX / 1000 as the nearest double.
constexpr double kMaxSeconds = 9223372036854776.0;
static_assert(kMaxSeconds * 1000.0 >= 9223372036854775807.0);

}  // namespace

int64_t instant_after_seconds(int64_t now, double seconds, const char* name, OversizeSeconds oversize) {
  // -0.0 passes as 0; NaN fails isfinite.
  if (!std::isfinite(seconds) || seconds < 0) {
    throw QueueError::config(fmt::format("{} must be a finite non-negative number", name));
  }
  if (oversize == OversizeSeconds::Refuse && seconds > kMaxSeconds) {
    throw QueueError::config(fmt::format("{} too large", name));
  }
  const std::optional<int64_t> at = checked_add(now, seconds_to_millis_saturating(seconds));
  if (!at) throw QueueError::config(fmt::format("{} too large, would overflow", name));
  return *at;
}

int64_t millis_of_seconds(int64_t seconds, const char* name) {
  const std::optional<int64_t> millis = checked_seconds_to_millis(seconds);
  if (!millis) throw QueueError::config(fmt::format("{} too large, would overflow", name));
  return *millis;
}

}  // namespace tarvel
