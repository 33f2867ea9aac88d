// The job model: the records every part of the core exchanges.
//
// `Job` is one call of a registered task as storage holds it; `EnqueueOptions`
// is the request a new job is made from; `DebounceOptions` the window of a
// debounced enqueue; `JobError` one failed attempt; `CircuitBreakerState` one
// task's breaker. All are plain values: they own their strings and buffers,
// carry no locks, and may be moved or copied between threads freely.
//
// Instants are signed 64-bit Unix milliseconds (see common/time.h), durations
// signed 64-bit milliseconds, ids UUID version 7 texts (36 characters,
// lower-case, hyphenated). Absent values are std::nullopt.
//
// The field order of Job is a contract: it is the member order of the stored
// JSON document, of the relational whole-row select list and of every field
// list in the core. Do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/bytes.h"

namespace tarvel {

// Job status codes. The integer is what the SQL `status` columns store; the
// variant name ("Pending", ...) is what JSON documents carry; the host text
// ("pending", ...) is what the Python API shows.
enum class JobStatus : int32_t {
  Pending = 0,
  Running = 1,
  Complete = 2,
  Failed = 3,
  Dead = 4,
  Cancelled = 5,
};

inline constexpr int32_t JOB_STATUS_COUNT = 6;

// "Pending", "Running", "Complete", "Failed", "Dead", "Cancelled".
std::string_view job_status_variant_name(JobStatus status);
// "pending", "running", "complete", "failed", "dead", "cancelled".
std::string_view job_status_host_text(JobStatus status);
// The status of a variant name, matched byte for byte (case-sensitive).
std::optional<JobStatus> parse_job_status_variant(std::string_view name);
// The status of a stored code, or nothing for a code outside 0..5.
std::optional<JobStatus> job_status_from_code(int64_t code);
// The status of a stored code as the listings read it: a code outside 0..5
// (negative included) reads as Pending.
JobStatus job_status_from_stored_code(int64_t code);

// How a topic delivers its messages. Stored as the text "fanout" or "log";
// named in messages by its display name.
enum class TopicMode : int32_t {
  Fanout = 0,
  Log = 1,
};

// The display name: "Fanout" or "Log".
std::string_view fmt_topic_mode(TopicMode mode);
// The mode of a stored mode text: Log exactly when the text is the three
// bytes "log"; every other text (case variants and "fanout" included) is
// Fanout.
TopicMode topic_mode_from_text(std::string_view text);

// The kind of a recorded durable step. Its variant names are "run" and
// "sleep".
enum class StepKind : int32_t {
  Run = 0,
  Sleep = 1,
};

// "run" or "sleep".
std::string_view step_kind_variant_name(StepKind kind);
// The kind of a variant name, matched byte for byte.
std::optional<StepKind> parse_step_kind_variant(std::string_view name);
// The kind of a stored kind text: Sleep exactly when the text is the five
// bytes "sleep"; every other text is Run.
StepKind step_kind_from_text(std::string_view text);

struct Job {
  std::string id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  JobStatus status = JobStatus::Pending;
  int32_t priority = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::optional<Bytes> result;
  std::optional<std::string> error;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<int32_t> progress;
  // JSON object text owned by the host; the core touches only its own keys
  // (storage/job_metadata.h).
  std::optional<std::string> metadata;
  // Free text; for a topic delivery a JSON object holding "topic" and
  // "subscription".
  std::optional<std::string> notes;
  bool cancel_requested = false;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  bool has_deps = false;
  std::optional<std::string> debounce_key;

  bool operator==(const Job&) const = default;
};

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

// One failed attempt of a job.
struct JobError {
  std::string id;
  std::string job_id;
  int32_t attempt = 0;
  std::string error;
  int64_t failed_at = 0;

  bool operator==(const JobError&) const = default;
};

// Breaker states as stored in CircuitBreakerState::state.
inline constexpr int32_t BREAKER_CLOSED = 0;
inline constexpr int32_t BREAKER_OPEN = 1;
inline constexpr int32_t BREAKER_HALF_OPEN = 2;

// One task's circuit breaker. The defaults of the last five fields are also
// what a stored document without them reads as.
struct CircuitBreakerState {
  std::string task_name;
  int32_t state = BREAKER_CLOSED;
  int32_t failure_count = 0;
  std::optional<int64_t> last_failure_at;
  std::optional<int64_t> opened_at;
  std::optional<int64_t> half_open_at;
  int32_t threshold = 0;
  int64_t window_ms = 0;
  int64_t cooldown_ms = 0;
  int32_t half_open_max_probes = 5;
  double half_open_success_rate = 0.8;
  int32_t half_open_probe_count = 0;
  int32_t half_open_success_count = 0;
  int32_t half_open_failure_count = 0;

  bool operator==(const CircuitBreakerState&) const = default;
};

// A position in a newest-first keyset listing: an instant and a row id. The
// next page holds the rows strictly after it.
struct KeysetCursor {
  int64_t millis = 0;
  std::string id;

  bool operator==(const KeysetCursor&) const = default;
};

// Makes the new job of an enqueue: created_at from now_millis() (read first),
// a fresh UUID v7 id, status Pending, retry_count 0, cancel_requested false,
// no started_at/completed_at/result/error/progress, has_deps exactly when
// depends_on is non-empty; every other field moves over unchanged
// (scheduled_at is not recomputed). The dependency list itself is dropped.
Job new_job_from_options(EnqueueOptions options);

// Checks a debounced enqueue before any storage access. Returns a copy of the
// debounce key; throws QueueError (Config) naming the first failing check:
// the key is missing or empty, the window is not positive, max_wait_ms is
// below window_ms, or max_pending is negative.
std::string validate_debounce_options(const EnqueueOptions& options,
                                      const DebounceOptions& debounce);

// True when `a` sorts before `b` newest first: created_at descending, then id
// descending, ids compared byte by byte.
bool job_newer_first(const Job& a, const Job& b);

// One newest-first keyset page over jobs held in memory: sorts the jobs
// (job_newer_first), keeps only those strictly after the cursor when one is
// given, and returns the first `limit` (a negative limit counts as 0).
std::vector<Job> page_jobs_after_cursor(std::vector<Job> jobs,
                                        const std::optional<KeysetCursor>& cursor, int64_t limit);

}  // namespace tarvel
