// Records the storage operations return besides Job: dead-letter entries,
// recorded durable steps, topic subscriptions, declared topics, backlog
// figures, workers, task logs and metrics, log-topic messages, claims and
// locks. Plain values, as Job is (model/job.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/bytes.h"
#include "model/job.h"
#include "model/step_kind.h"
#include "model/topic_mode.h"

namespace tarvel {

// One dead-letter entry, as the dead_letter table and the Redis document hold
// it. `id` is the entry's own id, not the job's. Field order is the order of
// the stored document.
struct DeadJobEntry {
  std::string id;
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::optional<std::string> error;
  int32_t retry_count = 0;
  int64_t failed_at = 0;
  // The job's metadata, or the marker text the move was given in its place
  // (then the job's own metadata is in job_metadata).
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t priority = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  int32_t dlq_retry_count = 0;
  bool shed = false;
  std::optional<std::string> origin_job_id;
  std::optional<std::string> job_metadata;

  bool operator==(const DeadJobEntry&) const = default;
};

// One recorded durable step of a job, as loaded from storage.
struct StepRecord {
  std::string job_id;
  int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<Bytes> result;
  std::optional<int64_t> wake_at;
  int64_t created_at = 0;

  bool operator==(const StepRecord&) const = default;
};

// One subscription of a topic. `priority`, `max_retries` and `timeout_ms`
// override the queue defaults for its delivery jobs when set.
struct SubscriptionRecord {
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
  TopicMode mode = TopicMode::Fanout;
  std::optional<std::string> cursor;

  bool operator==(const SubscriptionRecord&) const = default;
};

// One declared topic.
struct DeclaredTopic {
  std::string name;
  TopicMode mode = TopicMode::Fanout;
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;

  bool operator==(const DeclaredTopic&) const = default;
};

// One subscription's delivery backlog: the subscription, the counts of its
// delivery jobs by state and the age of its oldest pending delivery (absent
// when none is pending; never below 0).
struct SubscriptionBacklog {
  SubscriptionRecord subscription;
  int64_t pending = 0;
  int64_t running = 0;
  int64_t dead = 0;
  std::optional<int64_t> oldest_pending_age_ms;

  bool operator==(const SubscriptionBacklog&) const = default;
};

// One log subscription's lag: how many messages lie after its cursor (all
// of the topic's when it has none) and the age of the oldest of them (absent
// when none does; never below 0).
struct TopicLogStat {
  std::string topic;
  std::string subscription_name;
  std::optional<std::string> cursor;
  int64_t lag = 0;
  std::optional<int64_t> oldest_unacked_age_ms;

  bool operator==(const TopicLogStat&) const = default;
};

// The topic and subscription a delivery job came from, as its notes carry
// them.
struct TopicSubscription {
  std::string topic;
  std::string subscription;

  bool operator==(const TopicSubscription&) const = default;
};

// One registered worker process, as the registry keeps it: its last
// heartbeat (Unix ms), the queues it consumes as the text it registered,
// its status ("active" or "draining") and what it told about itself.
struct WorkerRow {
  std::string worker_id;
  int64_t last_heartbeat = 0;
  std::string queues;
  std::string status;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  int32_t threads = 0;
  std::optional<int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;

  bool operator==(const WorkerRow&) const = default;
};

// One line a running task logged; namespace absent is the unnamed one.
struct TaskLogRow {
  std::string id;
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
  int64_t logged_at = 0;
  std::optional<std::string> namespace_;

  bool operator==(const TaskLogRow&) const = default;
};

// One measured task run: wall time in nanoseconds, memory in bytes, whether
// it succeeded, and when it was recorded (Unix ms).
struct TaskMetricRow {
  std::string id;
  std::string task_name;
  std::string job_id;
  int64_t wall_time_ns = 0;
  int64_t memory_bytes = 0;
  bool succeeded = false;
  int64_t recorded_at = 0;
  std::optional<std::string> namespace_;

  bool operator==(const TaskMetricRow&) const = default;
};

// One message of a log topic (ids are UUID v7, so they sort in append
// order); expires_at absent means it never expires.
struct TopicMessageRow {
  std::string id;
  std::string topic;
  Bytes payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;

  bool operator==(const TopicMessageRow&) const = default;
};

// The holder of a job's execution claim and its epoch (absent for a claim
// written without one).
struct ClaimOwnerRow {
  std::string worker_id;
  std::optional<int64_t> epoch;

  bool operator==(const ClaimOwnerRow&) const = default;
};

// A named lock as stored: its owner holds it until expires_at (Unix ms).
struct LockRow {
  std::string lock_name;
  std::string owner_id;
  int64_t acquired_at = 0;
  int64_t expires_at = 0;

  bool operator==(const LockRow&) const = default;
};

}  // namespace tarvel
