// The job record: one call of a registered task as storage holds it, its
// status, one failed attempt (`JobError`) and the newest-first keyset order
// of job listings. All are plain values: they own their strings and buffers,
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

#include "model/bytes.h"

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

inline constexpr int32_t kJobStatusCount = 6;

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

// One failed attempt of a job.
struct JobError {
  std::string id;
  std::string job_id;
  int32_t attempt = 0;
  std::string error;
  int64_t failed_at = 0;

  bool operator==(const JobError&) const = default;
};

// A position in a newest-first keyset listing: an instant and a row id. The
// next page holds the rows strictly after it.
struct KeysetCursor {
  int64_t millis = 0;
  std::string id;

  bool operator==(const KeysetCursor&) const = default;
};

// The text form of a cursor, as the host hands it back: the instant in
// decimal, a colon, the id ("{}:{}").
std::string page_cursor_text(int64_t millis, std::string_view id);

// Reads a cursor text: the part before the first colon is a decimal signed
// 64-bit integer (an optional "+" or "-", then one or more ASCII digits,
// nothing else) that is not negative ("-0" is 0); everything after the first
// colon, further colons included, is the id and must not be empty. Any
// other text throws the QueueError kind that displays its text alone
// (QueueError::unavailable), "invalid cursor: " followed by the whole text.
KeysetCursor decode_page_cursor(std::string_view text);

// True when `a` sorts before `b` newest first: created_at descending, then id
// descending, ids compared byte by byte.
bool job_newer_first(const Job& a, const Job& b);

// One newest-first keyset page over jobs held in memory: sorts the jobs
// (job_newer_first), keeps only those strictly after the cursor when one is
// given, and returns the first `limit` (a negative limit counts as 0).
std::vector<Job> page_jobs_after_cursor(std::vector<Job> jobs, const std::optional<KeysetCursor>& cursor,
                                        int64_t limit);

}  // namespace tarvel
