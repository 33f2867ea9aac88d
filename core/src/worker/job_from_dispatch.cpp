/*
 * Rebuilds a Running Job from a scheduler dispatch: when the message holds the Job variant, its
 * fields are copied and the separately read payload is moved in; any other variant yields nothing.
 */
#include "worker/job_from_dispatch.h"

#include <utility>

namespace tarvel {

std::optional<Job> job_from_dispatch_message(const SchedulerMessage& message, Bytes payload) {
  const auto* m = std::get_if<SchedulerMessage::Job>(&message.value);
  if (!m) return std::nullopt;
  Job job;
  job.id = m->id;
  job.queue = m->queue;
  job.task_name = m->task_name;
  job.payload = std::move(payload);
  job.status = JobStatus::Running;
  job.retry_count = m->retry_count;
  job.max_retries = m->max_retries;
  job.timeout_ms = m->timeout_ms;
  job.namespace_ = m->namespace_;
  job.metadata = m->metadata;
  return job;
}

}  // namespace tarvel
