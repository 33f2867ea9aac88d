/*
 * Converts host-given seconds to milliseconds and refuses a breaker success rate outside 0 to 1,
 * each before the value enters a task's configuration.
 */
#include "scheduler/task_config.h"

#include <fmt/format.h>

#include <cmath>

#include "common/checked.h"
#include "common/error.h"

namespace tarvel {

int64_t host_seconds_to_millis(double seconds) {
  // NaN fails no comparison, so `seconds < 0` alone would let it through; isfinite also stops
  // +infinity here.
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  return seconds_to_millis_saturating(seconds);
}

void check_breaker_success_rate(double rate, std::string_view task_name) {
  if (std::isfinite(rate) && rate >= 0.0 && rate <= 1.0) return;
  throw QueueError::config(fmt::format(
      "invalid circuit_breaker_half_open_success_rate {} for task {}: expected a number from 0 to 1", rate,
      task_name));
}

}  // namespace tarvel
