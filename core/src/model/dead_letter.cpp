/*
 * Converts a failed job into the dead-letter entry stored for it, and an entry back into a new job
 * when it is retried. When a marker replaces the entry's metadata, the job's own metadata is kept
 * in job_metadata. The retry prefers job_metadata, so the new job gets the original text and not
 * the marker.
 */
#include "model/dead_letter.h"

#include <utility>

#include "common/uuid.h"
#include "model/enqueue_options.h"
#include "model/job_metadata.h"

namespace tarvel {

DeadJobEntry dead_letter_entry_of(const Job& job, std::string_view error,
                                  const std::optional<std::string>& marker, bool shed, int64_t failed_at) {
  DeadJobEntry e;
  // Each entry gets its own id; the job's id is kept as original_job_id.
  e.id = new_uuid_v7();
  e.original_job_id = job.id;
  e.queue = job.queue;
  e.task_name = job.task_name;
  e.payload = job.payload;
  e.error = std::string(error);
  e.retry_count = job.retry_count;
  e.failed_at = failed_at;
  // With marker "retry_budget_exhausted", metadata holds the marker and job_metadata (below) holds
  // the job's text. Without a marker, metadata is the job's and job_metadata is empty.
  e.metadata = marker ? marker : job.metadata;
  e.notes = job.notes;
  e.priority = job.priority;
  e.max_retries = job.max_retries;
  e.timeout_ms = job.timeout_ms;
  e.result_ttl_ms = job.result_ttl_ms;
  e.namespace_ = job.namespace_;
  // Read from the job's own metadata, never from the marker.
  e.dlq_retry_count = dead_letter_retry_count_of(job.metadata);
  e.shed = shed;
  e.origin_job_id = origin_job_id_of(job);
  e.job_metadata = marker ? job.metadata : std::nullopt;
  return e;
}

Job dead_letter_retry_job(const DeadJobEntry& entry, int64_t now) {
  EnqueueOptions o;
  o.queue = entry.queue;
  o.task_name = entry.task_name;
  o.payload = entry.payload;
  o.priority = entry.priority;
  o.max_retries = entry.max_retries;
  o.timeout_ms = entry.timeout_ms;
  o.result_ttl_ms = entry.result_ttl_ms;
  o.notes = entry.notes;
  o.namespace_ = entry.namespace_;
  // The job's own metadata when a marker took its place in the entry.
  o.metadata = dead_letter_retry_metadata(entry.job_metadata ? entry.job_metadata : entry.metadata,
                                          entry.dlq_retry_count, entry.origin_job_id, entry.original_job_id);
  // The retry is due at once: scheduled_at and created_at are both `now`.
  o.scheduled_at = now;
  return new_job_from_options(std::move(o), now);
}

}  // namespace tarvel
