#include "model/row_conversions.h"

#include <algorithm>

#include "model/step_kind.h"
#include "model/topic_mode.h"


namespace tarvel {

namespace {

template <typename Row, typename Record, typename Convert>
std::vector<Record> convert_all(std::vector<Row>&& rows, Convert convert) {
  std::vector<Record> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(convert(std::move(row)));
  return out;
}

}  // namespace

Job job_from_archived_list_row(ArchivedJobListRow row) {
  Job job;
  job.id = std::move(row.id);
  job.queue = std::move(row.queue);
  job.task_name = std::move(row.task_name);
  job.status = job_status_from_stored_code(row.status);
  job.priority = row.priority;
  job.created_at = row.created_at;
  job.scheduled_at = row.scheduled_at;
  job.started_at = row.started_at;
  job.completed_at = row.completed_at;
  job.retry_count = row.retry_count;
  job.max_retries = row.max_retries;
  job.error = std::move(row.error);
  job.timeout_ms = row.timeout_ms;
  job.unique_key = std::move(row.unique_key);
  job.progress = row.progress;
  job.metadata = std::move(row.metadata);
  job.notes = std::move(row.notes);
  job.cancel_requested = row.cancel_requested != 0;
  job.expires_at = row.expires_at;
  job.result_ttl_ms = row.result_ttl_ms;
  job.namespace_ = std::move(row.namespace_);
  return job;
}

Job job_from_list_row(JobListRow row) {
  // Only the shared columns move out; has_deps and debounce_key stay put.
  ArchivedJobListRow& shared = row;
  Job job = job_from_archived_list_row(std::move(shared));
  job.has_deps = row.has_deps;
  job.debounce_key = std::move(row.debounce_key);
  return job;
}

DeadJobEntry dead_job_entry_from_list_row(DeadLetterListRow row) {
  DeadJobEntry entry;
  entry.id = std::move(row.id);
  entry.original_job_id = std::move(row.original_job_id);
  entry.queue = std::move(row.queue);
  entry.task_name = std::move(row.task_name);
  entry.error = std::move(row.error);
  entry.retry_count = row.retry_count;
  entry.failed_at = row.failed_at;
  entry.metadata = std::move(row.metadata);
  entry.notes = std::move(row.notes);
  entry.priority = row.priority;
  entry.max_retries = row.max_retries;
  entry.timeout_ms = row.timeout_ms;
  entry.result_ttl_ms = row.result_ttl_ms;
  entry.namespace_ = std::move(row.namespace_);
  entry.dlq_retry_count = row.dlq_retry_count;
  entry.origin_job_id = std::move(row.origin_job_id);
  return entry;
}

StepRecord step_record_from_row(JobStepRow row) {
  StepRecord step;
  step.job_id = std::move(row.job_id);
  step.seq = row.seq;
  step.step_key = std::move(row.step_key);
  step.kind = step_kind_from_text(row.kind);
  step.result = std::move(row.result);
  step.wake_at = row.wake_at;
  step.created_at = row.created_at;
  return step;
}

SubscriptionRecord subscription_from_row(SubscriptionRow row) {
  SubscriptionRecord sub;
  sub.topic = std::move(row.topic);
  sub.subscription_name = std::move(row.subscription_name);
  sub.task_name = std::move(row.task_name);
  sub.queue = std::move(row.queue);
  sub.active = row.active;
  sub.durable = row.durable;
  sub.owner_worker_id = std::move(row.owner_worker_id);
  sub.created_at = row.created_at;
  sub.priority = row.priority;
  sub.max_retries = row.max_retries;
  sub.timeout_ms = row.timeout_ms;
  sub.mode = topic_mode_from_text(row.mode);
  sub.cursor = std::move(row.cursor);
  return sub;
}

DeclaredTopic declared_topic_from_row(TopicRow row) {
  DeclaredTopic topic;
  topic.name = std::move(row.name);
  topic.mode = topic_mode_from_text(row.mode);
  topic.retention_ms = row.retention_ms;
  topic.created_at = row.created_at;
  return topic;
}

std::vector<Job> collect_job_rows(std::vector<JobListRow> rows) {
  return convert_all<JobListRow, Job>(std::move(rows), job_from_list_row);
}

std::vector<Job> collect_job_rows(std::vector<ArchivedJobListRow> rows) {
  return convert_all<ArchivedJobListRow, Job>(std::move(rows), job_from_archived_list_row);
}

std::vector<DeadJobEntry> collect_dead_letter_rows(std::vector<DeadLetterListRow> rows) {
  return convert_all<DeadLetterListRow, DeadJobEntry>(std::move(rows),
                                                      dead_job_entry_from_list_row);
}

std::vector<StepRecord> collect_job_step_rows(std::vector<JobStepRow> rows) {
  return convert_all<JobStepRow, StepRecord>(std::move(rows), step_record_from_row);
}

std::vector<SubscriptionRecord> collect_subscription_rows(std::vector<SubscriptionRow> rows) {
  return convert_all<SubscriptionRow, SubscriptionRecord>(std::move(rows), subscription_from_row);
}

std::vector<DeclaredTopic> collect_topic_rows(std::vector<TopicRow> rows) {
  return convert_all<TopicRow, DeclaredTopic>(std::move(rows), declared_topic_from_row);
}

std::vector<std::pair<Job, std::string>> collect_orphan_rows(
    std::vector<JobListRow> rows, const std::unordered_map<std::string, std::string>& claims) {
  std::vector<std::pair<Job, std::string>> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    Job job = job_from_list_row(std::move(row));
    auto it = claims.find(job.id);
    std::string worker = it != claims.end() ? it->second : std::string();
    out.emplace_back(std::move(job), std::move(worker));
  }
  return out;
}

SubscriptionBacklog empty_backlog(const SubscriptionRecord& subscription) {
  SubscriptionBacklog entry;
  entry.topic = subscription.topic;
  entry.subscription_name = subscription.subscription_name;
  entry.task_name = subscription.task_name;
  entry.queue = subscription.queue;
  entry.active = subscription.active;
  entry.durable = subscription.durable;
  return entry;
}

std::map<BacklogKey, SubscriptionBacklog> seed_backlog_entries(
    const std::vector<SubscriptionRecord>& subscriptions) {
  std::map<BacklogKey, SubscriptionBacklog> entries;
  for (const auto& sub : subscriptions) {
    entries.insert_or_assign(BacklogKey(sub.topic, sub.subscription_name), empty_backlog(sub));
  }
  return entries;
}

const JobListRow* pick_debounce_reuse(const std::vector<JobListRow>& rows,
                                      const std::unordered_set<std::string>& claimed) {
  for (const auto& row : rows) {
    if (!claimed.contains(row.id)) return &row;
  }
  return nullptr;
}

}  // namespace tarvel
