// The families the Redis store does not have yet: one class per family
// whose every operation refuses with the config error "{operation} is not
// available on the Redis store yet". This file is the one place that
// writes that text.
//
// A family built on Redis in parts derives its class from the family's
// refusing class and overrides what is built; once the family is whole
// its refusing class goes, and the compiler lists anything still missing.
#pragma once

#include <string_view>

#include "storage/ops/families.h"

namespace tarvel {

// Throws QueueError::config("{operation} is not available on the Redis
// store yet").
[[noreturn]] void refuse_on_redis(std::string_view operation);

class RefusingDispatchOps : public DispatchOps {
 public:
  std::optional<Job> dequeue_next(const std::vector<std::string>& queues, int64_t now,
                                  const NamespaceScope& scope, const DispatchOrder& order) const override;
  std::vector<Job> dequeue_batch(const std::vector<std::string>& queues, int64_t now,
                                 const NamespaceScope& scope, size_t limit,
                                 const DispatchOrder& order) const override;
  std::vector<ClaimedJob> dequeue_claim_batch(const std::vector<std::string>& queues, int64_t now,
                                              const NamespaceScope& scope, size_t limit,
                                              const DispatchOrder& order, std::string_view owner) const override;
  std::optional<ClaimedJob> dequeue_claim_next(const std::vector<std::string>& queues, int64_t now,
                                               const NamespaceScope& scope, const DispatchOrder& order,
                                               std::string_view owner) const override;
  std::optional<int64_t> claim_execution(std::string_view job_id, std::string_view owner,
                                         int64_t now) const override;
  std::vector<std::optional<int64_t>> claim_executions(const std::vector<std::string>& job_ids,
                                                       std::string_view owner, int64_t now) const override;
  bool take_rate_limit_token(std::string_view key, double max_tokens, double refill_rate,
                             int64_t now) const override;
  int64_t count_running_by_task(std::string_view task_name, const NamespaceScope& scope) const override;
  void reschedule_job(std::string_view job_id, int64_t scheduled_at,
                      const NamespaceScope& scope) const override;
  void clear_execution_claim(std::string_view job_id, const NamespaceScope& scope) const override;
  bool release_attempt_claim(std::string_view job_id, std::string_view owner, int64_t epoch) const override;
  std::vector<std::string> put_back_attempts(const std::vector<AttemptPutBack>& attempts,
                                             const NamespaceScope& scope, int64_t now) const override;
};

class RefusingOutcomeOps : public OutcomeOps {
 public:
  AttemptWrite complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                            const AttemptClaim& claim, const NamespaceScope& scope,
                            int64_t now) const override;
  AttemptWrite complete_jobs_batch(const std::vector<JobSuccess>& successes, const NamespaceScope& scope,
                                   int64_t now, size_t& finalised) const override;
  void record_job_error(std::string_view job_id, int32_t attempt, std::string_view error,
                        const NamespaceScope& scope, int64_t now) const override;
  AttemptWrite retry_job(std::string_view job_id, int64_t retry_at, const AttemptClaim& claim,
                         const NamespaceScope& scope) const override;
  AttemptWrite mark_job_cancelled(std::string_view job_id, const AttemptClaim& claim,
                                  const NamespaceScope& scope, int64_t now) const override;
  bool check_attempt_fence(std::string_view job_id, const AttemptClaim& claim,
                           const NamespaceScope& scope) const override;
  AttemptWrite move_to_dead_letter(const Job& job, std::string_view error,
                                   const std::optional<std::string>& marker, bool shed,
                                   const AttemptClaim& claim, int64_t now) const override;
  void record_task_metric(std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                          int64_t memory_bytes, bool succeeded, const NamespaceScope& scope,
                          int64_t now) const override;
  std::optional<CircuitBreakerState> get_circuit_breaker(std::string_view task_name) const override;
  std::vector<CircuitBreakerState> list_circuit_breakers() const override;
  void save_circuit_breaker(const CircuitBreakerState& state) const override;
};

class RefusingMaintenanceOps : public MaintenanceOps {
 public:
  uint64_t expire_pending_jobs(int64_t now) const override;
  uint64_t reap_expired_locks(int64_t now) const override;
  uint64_t purge_execution_claims(int64_t cutoff) const override;
  void vacuum_jobs() const override;
  std::vector<Job> reap_timed_out_jobs(int64_t now, const NamespaceScope& scope) const override;
  std::vector<std::pair<Job, std::string>> recover_orphaned_jobs(const std::vector<std::string>& live,
                                                                 const NamespaceScope& scope) const override;
  std::pair<bool, int64_t> reclaim_execution(std::string_view job_id, std::string_view holder,
                                             std::string_view new_owner, int64_t now) const override;
  std::optional<int64_t> take_over_execution(std::string_view job_id, std::string_view new_owner,
                                             int64_t deadline, int64_t now) const override;
  std::vector<Job> list_unclaimed_running_jobs(int64_t cutoff, const NamespaceScope& scope) const override;
  std::optional<ClaimOwnerRow> get_execution_claim(std::string_view job_id) const override;
};

class RefusingListingOps : public ListingOps {
 public:
  std::vector<Job> list_jobs(const JobsListing& filter, int64_t limit, int64_t offset) const override;
  std::vector<Job> list_jobs_after(const JobsListing& filter, int64_t limit) const override;
  std::vector<Job> list_archived(int64_t limit, int64_t offset, const NamespaceScope& scope) const override;
  std::vector<Job> list_archived_after(int64_t limit, const std::optional<KeysetCursor>& cursor,
                                       const NamespaceScope& scope) const override;
  QueueStats stats(const NamespaceScope& scope) const override;
  QueueStats stats_by_queue(std::string_view queue, const NamespaceScope& scope) const override;
  std::map<std::string, QueueStats> stats_all_queues(const NamespaceScope& scope) const override;
  int64_t count_pending_by_queue(std::string_view queue) const override;
};

class RefusingPurgeOps : public PurgeOps {
 public:
  uint64_t purge_dead(int64_t cutoff) const override;
  uint64_t purge_completed(int64_t cutoff) const override;
  uint64_t purge_completed_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const override;
  uint64_t purge_dead_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const override;
  uint64_t purge_job_errors(int64_t cutoff) const override;
  uint64_t purge_metrics(int64_t cutoff) const override;
  uint64_t purge_task_logs(int64_t cutoff) const override;
  RetentionCounts retention_counts(const RetentionCutoffs& cutoffs, int64_t now) const override;
};

class RefusingTopicOps : public TopicOps {
 public:
  void declare_topic(std::string_view name, TopicMode mode, std::optional<int64_t> retention_ms,
                     int64_t now) const override;
  std::vector<DeclaredTopic> list_declared_topics() const override;
  std::optional<DeclaredTopic> get_topic_mode(std::string_view name) const override;
  void register_subscription(const SubscriptionRecord& row) const override;
  bool unsubscribe(std::string_view topic, std::string_view subscription_name) const override;
  bool set_subscription_active(std::string_view topic, std::string_view subscription_name,
                               bool active) const override;
  std::vector<SubscriptionRecord> list_subscriptions() const override;
  std::vector<SubscriptionRecord> list_topic_subscriptions(std::string_view topic) const override;
  uint64_t reap_ephemeral_subscriptions(std::vector<std::string> live_worker_ids, int64_t now) const override;
  std::vector<SubscriptionBacklog> topic_backlog_stats(int64_t now) const override;
  TopicMessageRow append_topic_message(std::string_view topic, const Bytes& payload,
                                       const std::optional<std::string>& metadata,
                                       const std::optional<std::string>& notes,
                                       std::optional<int64_t> expires_at, int64_t now) const override;
  std::vector<TopicMessageRow> read_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                   int64_t limit) const override;
  bool ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                        std::string_view cursor) const override;
  std::vector<TopicLogStat> topic_log_stats(int64_t now) const override;
  std::vector<TopicMessageRow> lease_topic_messages(std::string_view topic,
                                                    std::string_view subscription_name, int64_t limit,
                                                    int64_t visibility_ms, int64_t now) const override;
  bool ack_message(std::string_view topic, std::string_view subscription_name,
                   std::string_view message_id) const override;
  bool nack_message(std::string_view topic, std::string_view subscription_name,
                    std::string_view message_id) const override;
  uint64_t purge_topic_messages(int64_t now, int64_t limit) const override;
  std::vector<Job> publish(const PublishRequest& publish, int64_t now) const override;
};

}  // namespace tarvel
