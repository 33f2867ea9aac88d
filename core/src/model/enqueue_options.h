// The request a new job is made from: `EnqueueOptions`, and the window of a
// debounced enqueue, `DebounceOptions`. Plain values, like the job record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/bytes.h"
#include "model/job.h"

namespace tarvel {

// What an enqueue hands to storage. `scheduled_at` already includes any
// delay. `depends_on` is not stored in the job: the storage operation
// registers the dependencies, and the job only records that there were some.
struct EnqueueOptions {
  std::string task_name;
  Bytes payload;
  std::string queue;
  int32_t priority = 0;
  int64_t scheduled_at = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::vector<std::string> depends_on;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  std::optional<std::string> debounce_key;
  // The new job's id when the caller drew it beforehand (a UUID v7 from
  // `new_uuid_v7`, drawn after `now` was read), so that other jobs of the
  // same batch can name it as a dependency; absent: a fresh one.
  std::optional<std::string> id;

  bool operator==(const EnqueueOptions&) const = default;
};

// The window of a debounced enqueue, passed beside its EnqueueOptions.
struct DebounceOptions {
  // Quiet period: the job becomes due at now + window_ms (saturating).
  int64_t window_ms = 0;
  // Longest total delay a burst of enqueues may impose.
  int64_t max_wait_ms = 0;
  // Whether an enqueue that collapses into the pending job replaces its
  // payload.
  bool replace_payload = false;
  // Admission cap of the target queue; absent means uncapped.
  std::optional<int64_t> max_pending;

  bool operator==(const DebounceOptions&) const = default;
};

// Makes the new job of an enqueue: created_at `now` (read by the caller before
// this call, so before the id's own clock reading),
// a fresh UUID v7 id (or `options.id` when given), status Pending, retry_count 0, cancel_requested false,
// no started_at/completed_at/result/error/progress, has_deps exactly when
// depends_on is non-empty; every other field moves over unchanged
// (scheduled_at is not recomputed). The dependency list itself is dropped.
Job new_job_from_options(EnqueueOptions options, int64_t now);

// The parents a dependency list names, each once, where it first appears:
// a job waits on a parent by one edge however often the list repeats it.
std::vector<std::string> distinct_dependencies(const std::vector<std::string>& depends_on);

// Checks a debounced enqueue before any storage access. Returns a copy of the
// debounce key; throws QueueError (Config) naming the first failing check:
// the key is missing or empty, the window is not positive, max_wait_ms is
// below window_ms, or max_pending is negative.
std::string validate_debounce_options(const EnqueueOptions& options, const DebounceOptions& debounce);

}  // namespace tarvel
