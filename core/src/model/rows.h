// Row shapes read by the SQL backends, field for field in select-list order.
//
// Each struct is what one SELECT of the SQLite or PostgreSQL backend yields
// per row, before any conversion: status codes and flags as the columns hold
// them (int32), mode and kind as stored texts. The conversions into records
// live in storage/row_conversions.h. Column order is a contract with the
// select lists; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/bytes.h"

namespace tarvel {

// An `archived_jobs` row without payload and result: 21 columns in Job order.
// These are the columns `jobs` and `archived_jobs` share: the archive keeps
// every column of a job but has_deps and debounce_key, so each live job row
// extends the archived row of the same select list by those two (JobListRow
// below, JobRow over ArchivedJobRow in storage/statements/).
struct ArchivedJobListRow {
  std::string id;
  std::string queue;
  std::string task_name;
  int32_t status = 0;
  int32_t priority = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::optional<std::string> error;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t cancel_requested = 0;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;

  bool operator==(const ArchivedJobListRow&) const = default;
};

// A `jobs` row without its payload and result columns: the other 23 columns
// in Job order, which are the archived listing's 21 and then these two.
struct JobListRow : ArchivedJobListRow {
  bool has_deps = false;
  std::optional<std::string> debounce_key;

  bool operator==(const JobListRow&) const = default;
};

// A `dead_letter` listing row: the 16 listing columns, without payload.
struct DeadLetterListRow {
  std::string id;
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  std::optional<std::string> error;
  int32_t retry_count = 0;
  int64_t failed_at = 0;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t priority = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  int32_t dlq_retry_count = 0;
  std::optional<std::string> origin_job_id;

  bool operator==(const DeadLetterListRow&) const = default;
};

// A `job_steps` row.
struct JobStepRow {
  std::string id;
  std::string job_id;
  std::optional<std::string> namespace_;
  std::string step_key;
  int32_t seq = 0;
  std::string kind;
  std::optional<Bytes> result;
  int32_t result_len = 0;
  std::optional<int64_t> wake_at;
  int64_t created_at = 0;

  bool operator==(const JobStepRow&) const = default;
};

// A `topic_subscriptions` row with its cursor (13 columns). The Redis
// backend's subscription document carries the same members, so it reads into
// this shape as well.
struct SubscriptionRow {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = false;
  bool durable = false;
  std::optional<std::string> owner_worker_id;
  int64_t created_at = 0;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::string mode;
  std::optional<std::string> cursor;

  bool operator==(const SubscriptionRow&) const = default;
};

// A `topics` row (declared topics).
struct TopicRow {
  std::string name;
  std::string mode;
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;

  bool operator==(const TopicRow&) const = default;
};

}  // namespace tarvel
