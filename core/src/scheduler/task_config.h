// What the scheduler knows of a task and of a queue: the core form of the
// host's task configuration (made by run_worker for each task) and of a
// queue's dispatch settings. Plain values, read-only once the scheduler is
// shared; copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvel {

// A token bucket: `capacity` tokens, refilled at `refill_rate` per second.
struct BucketLimit {
  double capacity = 0;
  double refill_rate = 0;

  bool operator==(const BucketLimit&) const = default;
};

// When a failed attempt runs again (scheduler/retry_timing.h).
struct RetryPolicy {
  // Element i is the delay after the failure of attempt i, when present.
  std::optional<std::vector<int64_t>> retry_delays;
  int64_t base_delay_ms = 1000;
  int64_t max_delay_ms = 300000;
  // The task's configured limit; the retry decision reads the job's own.
  int32_t max_retries = 3;

  bool operator==(const RetryPolicy&) const = default;
};

// A task's circuit breaker settings (scheduler/circuit_breaker.h).
struct BreakerSettings {
  int32_t threshold = 0;
  int64_t window_ms = 60000;
  int64_t cooldown_ms = 300000;
  int32_t half_open_max_probes = 5;
  double half_open_success_rate = 0.8;

  bool operator==(const BreakerSettings&) const = default;
};

struct TaskConfig {
  std::optional<BucketLimit> rate_limit;
  // Present: the task has a circuit breaker.
  std::optional<BreakerSettings> breaker;
  // Cap on running jobs of the task across every worker of the store.
  std::optional<int32_t> max_concurrent;
  // Cap on this scheduler's own in-flight jobs of the task (at least 1).
  std::optional<uint64_t> max_in_flight_per_task;
  // Set: a job over a rate limit is dropped to the dead-letter queue;
  // clear: deferred.
  bool on_excess_drop = false;
  RetryPolicy retry;
  // Retries take a token from this bucket first; an empty bucket sends the
  // job to the dead-letter queue.
  std::optional<BucketLimit> retry_budget;

  bool operator==(const TaskConfig&) const = default;
};

struct QueueSettings {
  std::optional<BucketLimit> rate_limit;
  std::optional<int32_t> max_concurrent;

  bool operator==(const QueueSettings&) const = default;
};

// Milliseconds given in seconds by the host: negative, NaN or infinite
// gives 0, anything else x 1000 truncated, saturating.
int64_t host_seconds_to_millis(double seconds);

// Refuses a half-open success rate that is not a finite number from 0 to 1
// (a NaN would be stored where the record needs a number), throwing
// QueueError::config "invalid circuit_breaker_half_open_success_rate {} for
// task {}: expected a number from 0 to 1".
void check_breaker_success_rate(double rate, std::string_view task_name);

}  // namespace tarvel
