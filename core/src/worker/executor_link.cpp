/*
 * Converts between the pool's records and a child's frames. A dispatched Job becomes the job
 * header a child reads, and a child's terminal frame with its payload becomes a JobResult. A small
 * helper looks up a job's lease in a LeaseTable.
 */
#include "worker/executor_link.h"

#include <utility>
#include <variant>

namespace tarvel {

std::optional<std::string> lease_table_get(const LeaseTable& table, std::string_view job_id) {
  return table.get(job_id);
}

SchedulerMessage job_frame_from_dispatch(const Job& job, std::vector<std::string> disabled_middleware,
                                         std::optional<std::string> lease) {
  SchedulerMessage::Job frame;
  frame.id = job.id;
  frame.task_name = job.task_name;
  // Only the length goes in the header; the job's payload bytes travel after it as the frame
  // payload.
  frame.payload_len = job.payload.size();
  frame.retry_count = job.retry_count;
  frame.max_retries = job.max_retries;
  frame.queue = job.queue;
  frame.timeout_ms = job.timeout_ms;
  frame.namespace_ = job.namespace_;
  frame.disabled_middleware = std::move(disabled_middleware);
  frame.metadata = job.metadata;
  frame.lease = std::move(lease);
  return SchedulerMessage{std::move(frame)};
}

std::optional<JobResult> executor_frame_to_job_result(ExecutorMessage message, Bytes payload) {
  using M = ExecutorMessage;
  if (auto* s = std::get_if<M::Success>(&message.value)) {
    std::optional<Bytes> result;
    // This tests presence, not size: a result_len of 0 gives an empty result, while none gives no
    // result at all.
    if (s->result_len) result = std::move(payload);
    // The trailing nullopt in each result leaves out the frame's lease.
    return JobResult{JobSucceeded{std::move(s->job_id), std::move(s->task_name), std::move(result),
                                  s->wall_time_ns, std::nullopt}};
  }
  if (auto* f = std::get_if<M::Failure>(&message.value)) {
    return JobResult{JobFailed{std::move(f->job_id), std::move(f->task_name), std::move(f->error),
                               f->retry_count, f->max_retries, f->wall_time_ns, f->should_retry, f->timed_out,
                               std::nullopt}};
  }
  if (auto* c = std::get_if<M::Cancelled>(&message.value)) {
    return JobResult{
        JobCancelled{std::move(c->job_id), std::move(c->task_name), c->wall_time_ns, std::nullopt}};
  }
  if (auto* s = std::get_if<M::Slept>(&message.value)) {
    return JobResult{
        JobSlept{std::move(s->job_id), std::move(s->task_name), s->wake_at, s->wall_time_ns, std::nullopt}};
  }
  // Hello, heartbeat, progress, task_log and step_commit frames end no job, so they give nothing.
  return std::nullopt;
}

}  // namespace tarvel
