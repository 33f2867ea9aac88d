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

class RefusingWorkflowOps : public WorkflowOps {
 public:
  std::optional<WorkflowRun> get_workflow_run(std::string_view run_id,
                                              const NamespaceScope& scope) const override;
  std::vector<WorkflowRun> get_child_workflow_runs(std::string_view parent_run_id,
                                                   const NamespaceScope& scope) const override;
  std::vector<WorkflowRun> list_workflow_runs(const WorkflowRunFilter& filter, int64_t limit, int64_t offset,
                                              const NamespaceScope& scope) const override;
  std::vector<WorkflowRun> list_workflow_runs_after(const WorkflowRunFilter& filter, int64_t limit,
                                                    const std::optional<KeysetCursor>& cursor,
                                                    const NamespaceScope& scope) const override;
  void insert_workflow_run(const WorkflowRun& run, const NamespaceScope& scope) const override;
  void update_workflow_run_state(std::string_view run_id, WorkflowState state,
                                 const std::optional<std::string>& error,
                                 const NamespaceScope& scope) const override;
  void set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at,
                                     const NamespaceScope& scope) const override;
  std::optional<WorkflowNode> get_workflow_node(std::string_view run_id, std::string_view node_name,
                                                const NamespaceScope& scope) const override;
  std::vector<WorkflowNode> get_workflow_nodes(std::string_view run_id,
                                               const NamespaceScope& scope) const override;
  std::vector<WorkflowNode> get_workflow_nodes_with_prefix(std::string_view run_id, std::string_view prefix,
                                                           const NamespaceScope& scope) const override;
  void insert_workflow_node(const WorkflowNode& node, const NamespaceScope& scope) const override;
  void insert_workflow_node_batch(const std::vector<WorkflowNode>& nodes,
                                  const NamespaceScope& scope) const override;
  void set_workflow_node_job_id(std::string_view run_id, std::string_view node_name, std::string_view job_id,
                                const NamespaceScope& scope) const override;
  void fail_workflow_node(std::string_view run_id, std::string_view node_name, std::string_view error,
                          const NamespaceScope& scope) const override;
  void set_workflow_node_running(std::string_view run_id, std::string_view node_name, int64_t started_at,
                                 const NamespaceScope& scope) const override;
  void complete_workflow_node(std::string_view run_id, std::string_view node_name, int64_t completed_at,
                              const std::optional<std::string>& result_hash,
                              const NamespaceScope& scope) const override;
  void set_workflow_node_status(std::string_view run_id, std::string_view node_name, NodeStatus status,
                                const NamespaceScope& scope) const override;
  void set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                     int64_t completed_at, const NamespaceScope& scope) const override;
  void set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name, int32_t count,
                                       const NamespaceScope& scope) const override;
  void set_workflow_node_compensating(std::string_view run_id, std::string_view node_name,
                                      std::string_view compensation_job_id, int64_t started_at,
                                      const NamespaceScope& scope) const override;
  void set_workflow_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                             std::string_view error, int64_t completed_at,
                                             const NamespaceScope& scope) const override;
  bool finalize_fan_out_node(std::string_view run_id, std::string_view node_name, bool succeeded,
                             const std::optional<std::string>& error, int64_t completed_at,
                             const NamespaceScope& scope) const override;
  std::optional<WorkflowDefinition> get_workflow_definition_by_name(
      std::string_view name, std::optional<int32_t> version) const override;
  std::optional<WorkflowDefinition> get_workflow_definition(std::string_view id) const override;
  bool insert_workflow_definition(const WorkflowDefinition& definition) const override;
};

}  // namespace tarvel
