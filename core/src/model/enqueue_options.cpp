/*
 * Turns an enqueue request into a new Pending job, removes repeated entries from a dependency
 * list, and checks debounce arguments before any storage access. new_job_from_options takes the
 * options by value and moves the owned fields out of them.
 */
#include "model/enqueue_options.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/error.h"
#include "common/uuid.h"

namespace tarvel {

Job new_job_from_options(EnqueueOptions options, int64_t now) {
  Job job;
  // The caller read `now` before the id is drawn here, so created_at never
  // follows the time embedded in the id.
  job.created_at = now;
  // A caller-drawn id is used as given and is not checked here.
  job.id = options.id ? std::move(*options.id) : new_uuid_v7();
  job.queue = std::move(options.queue);
  job.task_name = std::move(options.task_name);
  job.payload = std::move(options.payload);
  job.status = JobStatus::Pending;
  job.priority = options.priority;
  job.scheduled_at = options.scheduled_at;
  job.retry_count = 0;
  job.max_retries = options.max_retries;
  job.timeout_ms = options.timeout_ms;
  job.unique_key = std::move(options.unique_key);
  job.metadata = std::move(options.metadata);
  job.notes = std::move(options.notes);
  job.cancel_requested = false;
  job.expires_at = options.expires_at;
  job.result_ttl_ms = options.result_ttl_ms;
  job.namespace_ = std::move(options.namespace_);
  // Only the flag survives; the list itself is dropped and is registered by the storage operation.
  job.has_deps = !options.depends_on.empty();
  job.debounce_key = std::move(options.debounce_key);
  return job;
}

std::vector<std::string> distinct_dependencies(const std::vector<std::string>& depends_on) {
  std::vector<std::string> distinct;
  distinct.reserve(depends_on.size());
  // Holds views into the caller's strings, which outlive this function's loop; `distinct` stores
  // copies. For example, ["a","b","a"] gives ["a","b"].
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : depends_on) {
    // insert reports false for an id already seen, so only its first position is kept.
    if (seen.insert(id).second) distinct.push_back(id);
  }
  return distinct;
}

std::string validate_debounce_options(const EnqueueOptions& options, const DebounceOptions& debounce) {
  // The checks run in a fixed order, and the first one that fails throws.
  if (!options.debounce_key || options.debounce_key->empty()) {
    throw QueueError::config("enqueue_debounced requires a non-empty debounce_key");
  }
  if (debounce.window_ms <= 0) {
    throw QueueError::config(fmt::format("debounce window_ms must be positive, got {}", debounce.window_ms));
  }
  // For example, window 500 with max_wait 400 is refused; equal values pass.
  if (debounce.max_wait_ms < debounce.window_ms) {
    throw QueueError::config(fmt::format("debounce max_wait_ms ({}) must be at least window_ms ({})",
                                         debounce.max_wait_ms, debounce.window_ms));
  }
  // An absent cap passes; zero is accepted.
  if (debounce.max_pending && *debounce.max_pending < 0) {
    throw QueueError::config(
        fmt::format("debounce max_pending must be non-negative, got {} \u2014 an uncapped queue is `None`, "
                    "not a negative cap",
                    *debounce.max_pending));
  }
  // The key is known to be present and non-empty here.
  return *options.debounce_key;
}

}  // namespace tarvel
