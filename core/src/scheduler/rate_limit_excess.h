// What becomes of a job that admission finds over a dispatch rate limit:
// the bucket of its queue or of its task had no token left. By the task's
// on_excess setting it is deferred for a fixed time ("defer", the default,
// also for a task without configuration) or dropped to the dead-letter
// queue as shed ("drop"); the same setting governs both buckets.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tarvel {

// Admission's answer for one job.
struct Admit {
  bool operator==(const Admit&) const = default;
};
// Back to Pending, due again after the delay (plus jitter: deferred_due_at).
struct Defer {
  int64_t delay_ms = 0;
  bool operator==(const Defer&) const = default;
};
// To the dead-letter queue as shed, with the reason as its error.
struct Drop {
  std::string reason;
  bool operator==(const Drop&) const = default;
};
using AdmissionOutcome = std::variant<Admit, Defer, Drop>;

// The only delay a rate-limit excess defers by.
inline constexpr int64_t kRateLimitDeferMs = 1000;

// The metadata marker of a job shed for its rate limit (21 bytes).
inline constexpr std::string_view kRateLimitShedMarker = R"({"shed":"rate_limit"})";
static_assert(kRateLimitShedMarker.size() == 21);

// The subject naming the bucket that ran out: "queue '<name>'" or
// "task '<name>'".
std::string rate_limit_queue_subject(std::string_view queue);
std::string rate_limit_task_subject(std::string_view task_name);

// Drop when the task's on_excess is "drop", with the reason "rate_limit: "
// subject " is over its dispatch rate limit, and its on_excess is drop";
// otherwise Defer by kRateLimitDeferMs.
AdmissionOutcome rate_limit_excess_outcome(bool drop, std::string_view subject);

// When a deferred job is due again: now + delay + j, with j = random modulo
// (delay / 2 + 1), so between 0 and delay / 2 ms; j is 0 for a delay below 2.
// Saturates instead of overflowing.
int64_t deferred_due_at(int64_t now, int64_t delay_ms, uint64_t random);

}  // namespace tarvel
