// ExecutorLink: what a pool of prefork children asks of the attached
// executor it runs jobs for. A child reports progress, task-log lines and
// durable step commits while a job runs; some of these must reach the
// scheduler through the executor's connection, and the pool needs per-job
// facts only the executor received (the disabled-middleware list, the steps
// already committed). A pool that holds no link has no executor behind it
// (an ordinary worker run) and calls none of this.
//
// Also here: the conversions between the pool's records and the frames a
// child reads and writes.
//
// Thread-safety: an implementation is called from the pool's reader threads
// (one per child) and its run thread, several at once; it does its own
// locking and holds no lock while it waits or writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/bytes.h"
#include "model/job.h"
#include "model/records.h"
#include "model/step_kind.h"
#include "scheduler/job_result.h"
#include "scheduler/lease_table.h"
#include "worker/executor_message.h"
#include "worker/scheduler_message.h"

namespace tarvel {

// A child's step commit as the pool hands it on.
struct StepCommitRequest {
  std::string job_id;
  int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<int64_t> wake_at;  // Unix milliseconds, for a sleep
  Bytes payload;                   // the step's encoded result
  int64_t budget_ms = 0;           // when positive, the longest wait for the answer
};

class ExecutorLink {
 public:
  virtual ~ExecutorLink() = default;

  // Relays a task-log line; `extra` is the line's extra text (valid UTF-8),
  // absent when the child sent none. Never fails towards the pool.
  virtual void relay_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                              std::string_view message, std::optional<std::string> extra) noexcept = 0;
  // Relays a progress value. Never fails towards the pool.
  virtual void relay_progress(std::string_view job_id, int32_t progress) noexcept = 0;
  // Relays a step commit and returns the answer for the child: a refusal
  // carries its text and class, never an exception.
  virtual SchedulerMessage::StepAck relay_step_commit(StepCommitRequest request) noexcept = 0;
  // The job's disabled-middleware list (empty when none was sent).
  virtual std::vector<std::string> disabled_middleware(std::string_view job_id) = 0;
  // The steps the scheduler sent ahead of the job, with their result bytes,
  // in seq order (empty when none were sent). Throws QueueError when they
  // arrived unreadable.
  virtual std::vector<StepRecord> committed_steps(std::string_view job_id) = 0;
};

// A copy of the job's lease in `table`, if it holds one.
std::optional<std::string> lease_table_get(const LeaseTable& table, std::string_view job_id);

// The job frame a child gets for `job`; its payload (the job's payload
// bytes) follows the header. The lease is left out when absent.
SchedulerMessage job_frame_from_dispatch(const Job& job, std::vector<std::string> disabled_middleware,
                                         std::optional<std::string> lease);

// The result a child's terminal frame (success, failure, cancelled, slept)
// reports, or nothing for any other frame. A success carries `payload` as
// its result only when the frame declared result_len. The lease is not
// carried over.
std::optional<JobResult> executor_frame_to_job_result(ExecutorMessage message, Bytes payload);

}  // namespace tarvel
