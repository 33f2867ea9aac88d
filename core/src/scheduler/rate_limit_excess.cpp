/*
 * Builds the outcome for a job over a queue's or task's dispatch rate limit (a Drop whose reason
 * names the bucket, or a fixed Defer) and the jittered time a deferred job is due again.
 */
#include "scheduler/rate_limit_excess.h"

#include <fmt/format.h>

#include "common/checked.h"

namespace tarvel {

std::string rate_limit_queue_subject(std::string_view queue) {
  return fmt::format("queue '{}'", queue);
}

std::string rate_limit_task_subject(std::string_view task_name) {
  return fmt::format("task '{}'", task_name);
}

AdmissionOutcome rate_limit_excess_outcome(bool drop, std::string_view subject) {
  if (drop) {
    return Drop{
        fmt::format("rate_limit: {} is over its dispatch rate limit, and its on_excess is drop", subject)};
  }
  return Defer{kRateLimitDeferMs};
}

int64_t deferred_due_at(int64_t now, int64_t delay_ms, uint64_t random) {
  // Jitter spans 0 to delay/2: for 1000 ms, random % 501 gives 0 to 500. Delays below 2, negative
  // ones included, get none, so the cast never sees a negative value.
  const uint64_t jitter = delay_ms < 2 ? 0 : random % (static_cast<uint64_t>(delay_ms) / 2 + 1);
  return saturating_add(saturating_add(now, delay_ms), static_cast<int64_t>(jitter));
}

}  // namespace tarvel
