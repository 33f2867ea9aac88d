// The outcome of one attempt as the pool reports it (JobResult, the item of
// the result channel), and what the result handler made of it
// (ResultOutcome). Plain values that own their texts and bytes; they move
// between threads through channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "model/bytes.h"

namespace tarvel {

// The attempt a result speaks for, as the pool that ran it knew it when the
// body started: the job's retry_count at dispatch and the epoch of the
// claim it was dispatched under (absent when the pool had none to read).
// The result handler writes a tagged result only while the job's current
// attempt in this scheduler is the same one; a result without a tag speaks
// for whatever attempt the in-flight set holds for its job.
struct AttemptTag {
  int32_t retry_count = 0;
  std::optional<int64_t> claim_epoch;

  bool operator==(const AttemptTag&) const = default;
};

struct JobSucceeded {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;  // absent when the callable returned None
  int64_t wall_time_ns = 0;

  std::optional<AttemptTag> attempt;

  bool operator==(const JobSucceeded&) const = default;
};

struct JobFailed {
  std::string job_id;
  std::string task_name;
  std::string error;
  int32_t retry_count = 0;  // the job's retry_count when this attempt was dispatched
  int32_t max_retries = 0;
  int64_t wall_time_ns = 0;
  bool should_retry = true;
  bool timed_out = false;

  std::optional<AttemptTag> attempt;

  bool operator==(const JobFailed&) const = default;
};

struct JobCancelled {
  std::string job_id;
  std::string task_name;
  int64_t wall_time_ns = 0;

  std::optional<AttemptTag> attempt;

  bool operator==(const JobCancelled&) const = default;
};

// The attempt ended in a durable sleep: the job is already Pending at
// wake_at and its claim released when this is sent.
struct JobSlept {
  std::string job_id;
  std::string task_name;
  int64_t wake_at = 0;
  int64_t wall_time_ns = 0;

  std::optional<AttemptTag> attempt;

  bool operator==(const JobSlept&) const = default;
};

using JobResult = std::variant<JobSucceeded, JobFailed, JobCancelled, JobSlept>;

const std::string& result_job_id(const JobResult& result);
const std::optional<AttemptTag>& result_attempt(const JobResult& result);
void set_result_attempt(JobResult& result, std::optional<AttemptTag> attempt);

// ---- what the handler made of a result ----------------------------------------------
// `queue` is the job's queue as storage holds it after the writes of the
// result; empty when the job no longer exists.

struct Completed {
  std::string job_id;
  std::string task_name;
  int64_t wall_time_ns = 0;
  bool operator==(const Completed&) const = default;
};
struct Retrying {
  std::string job_id;
  std::string task_name;
  std::string queue;
  std::string error;
  int32_t retry_count = 0;  // the failed attempt's
  int64_t wall_time_ns = 0;
  bool timed_out = false;
  bool operator==(const Retrying&) const = default;
};
struct Dead {
  std::string job_id;
  std::string task_name;
  std::string queue;
  std::string error;
  int64_t wall_time_ns = 0;
  bool timed_out = false;
  bool operator==(const Dead&) const = default;
};
struct Cancelled {
  std::string job_id;
  std::string task_name;
  std::string queue;
  int64_t wall_time_ns = 0;
  bool operator==(const Cancelled&) const = default;
};
// The result belonged to an attempt that no longer holds the job.
struct Superseded {
  std::string job_id;
  bool operator==(const Superseded&) const = default;
};
struct Slept {
  std::string job_id;
  std::string task_name;
  std::string queue;
  int64_t wake_at = 0;
  int64_t wall_time_ns = 0;
  bool operator==(const Slept&) const = default;
};

using ResultOutcome = std::variant<Completed, Retrying, Dead, Cancelled, Superseded, Slept>;

// One entry per result: what became of it, or the error that stopped it.
using ResultEntry = std::variant<ResultOutcome, QueueError>;

}  // namespace tarvel
