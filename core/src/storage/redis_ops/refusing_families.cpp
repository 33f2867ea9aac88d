#include "storage/redis_ops/refusing_families.h"

#include <fmt/format.h>

#include "common/error.h"

namespace tarvel {

void refuse_on_redis(std::string_view operation) {
  throw QueueError::config(fmt::format("{} is not available on the Redis store yet", operation));
}

AttemptWrite RefusingOutcomeOps::complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                                              const AttemptClaim& claim, const NamespaceScope& scope,
                                              int64_t now) const {
  refuse_on_redis("complete_job");
}

AttemptWrite RefusingOutcomeOps::complete_jobs_batch(const std::vector<JobSuccess>& successes,
                                                     const NamespaceScope& scope, int64_t now,
                                                     size_t& finalised) const {
  refuse_on_redis("complete_jobs_batch");
}

void RefusingOutcomeOps::record_job_error(std::string_view job_id, int32_t attempt, std::string_view error,
                                          const NamespaceScope& scope, int64_t now) const {
  refuse_on_redis("record_job_error");
}

AttemptWrite RefusingOutcomeOps::retry_job(std::string_view job_id, int64_t retry_at,
                                           const AttemptClaim& claim, const NamespaceScope& scope) const {
  refuse_on_redis("retry_job");
}

AttemptWrite RefusingOutcomeOps::mark_job_cancelled(std::string_view job_id, const AttemptClaim& claim,
                                                    const NamespaceScope& scope, int64_t now) const {
  refuse_on_redis("mark_job_cancelled");
}

bool RefusingOutcomeOps::check_attempt_fence(std::string_view job_id, const AttemptClaim& claim,
                                             const NamespaceScope& scope) const {
  refuse_on_redis("check_attempt_fence");
}

AttemptWrite RefusingOutcomeOps::move_to_dead_letter(const Job& job, std::string_view error,
                                                     const std::optional<std::string>& marker, bool shed,
                                                     const AttemptClaim& claim, int64_t now) const {
  refuse_on_redis("move_to_dead_letter");
}

void RefusingOutcomeOps::record_task_metric(std::string_view task_name, std::string_view job_id,
                                            int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                                            const NamespaceScope& scope, int64_t now) const {
  refuse_on_redis("record_task_metric");
}

std::optional<CircuitBreakerState> RefusingOutcomeOps::get_circuit_breaker(std::string_view task_name) const {
  refuse_on_redis("get_circuit_breaker");
}

std::vector<CircuitBreakerState> RefusingOutcomeOps::list_circuit_breakers() const {
  refuse_on_redis("list_circuit_breakers");
}

void RefusingOutcomeOps::save_circuit_breaker(const CircuitBreakerState& state) const {
  refuse_on_redis("save_circuit_breaker");
}

void RefusingTopicOps::declare_topic(std::string_view name, TopicMode mode,
                                     std::optional<int64_t> retention_ms, int64_t now) const {
  refuse_on_redis("declare_topic");
}

std::vector<DeclaredTopic> RefusingTopicOps::list_declared_topics() const {
  refuse_on_redis("list_declared_topics");
}

std::optional<DeclaredTopic> RefusingTopicOps::get_topic_mode(std::string_view name) const {
  refuse_on_redis("get_topic_mode");
}

void RefusingTopicOps::register_subscription(const SubscriptionRecord& row) const {
  refuse_on_redis("register_subscription");
}

bool RefusingTopicOps::unsubscribe(std::string_view topic, std::string_view subscription_name) const {
  refuse_on_redis("unsubscribe");
}

bool RefusingTopicOps::set_subscription_active(std::string_view topic, std::string_view subscription_name,
                                               bool active) const {
  refuse_on_redis("set_subscription_active");
}

std::vector<SubscriptionRecord> RefusingTopicOps::list_subscriptions() const {
  refuse_on_redis("list_subscriptions");
}

std::vector<SubscriptionRecord> RefusingTopicOps::list_topic_subscriptions(std::string_view topic) const {
  refuse_on_redis("list_topic_subscriptions");
}

uint64_t RefusingTopicOps::reap_ephemeral_subscriptions(std::vector<std::string> live_worker_ids,
                                                        int64_t now) const {
  refuse_on_redis("reap_ephemeral_subscriptions");
}

std::vector<SubscriptionBacklog> RefusingTopicOps::topic_backlog_stats(int64_t now) const {
  refuse_on_redis("topic_backlog_stats");
}

TopicMessageRow RefusingTopicOps::append_topic_message(std::string_view topic, const Bytes& payload,
                                                       const std::optional<std::string>& metadata,
                                                       const std::optional<std::string>& notes,
                                                       std::optional<int64_t> expires_at, int64_t now) const {
  refuse_on_redis("append_topic_message");
}

std::vector<TopicMessageRow> RefusingTopicOps::read_topic_messages(std::string_view topic,
                                                                   std::string_view subscription_name,
                                                                   int64_t limit) const {
  refuse_on_redis("read_topic_messages");
}

bool RefusingTopicOps::ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                        std::string_view cursor) const {
  refuse_on_redis("ack_topic_cursor");
}

std::vector<TopicLogStat> RefusingTopicOps::topic_log_stats(int64_t now) const {
  refuse_on_redis("topic_log_stats");
}

std::vector<TopicMessageRow> RefusingTopicOps::lease_topic_messages(std::string_view topic,
                                                                    std::string_view subscription_name,
                                                                    int64_t limit, int64_t visibility_ms,
                                                                    int64_t now) const {
  refuse_on_redis("lease_topic_messages");
}

bool RefusingTopicOps::ack_message(std::string_view topic, std::string_view subscription_name,
                                   std::string_view message_id) const {
  refuse_on_redis("ack_message");
}

bool RefusingTopicOps::nack_message(std::string_view topic, std::string_view subscription_name,
                                    std::string_view message_id) const {
  refuse_on_redis("nack_message");
}

uint64_t RefusingTopicOps::purge_topic_messages(int64_t now, int64_t limit) const {
  refuse_on_redis("purge_topic_messages");
}

std::vector<Job> RefusingTopicOps::publish(const PublishRequest& publish, int64_t now) const {
  refuse_on_redis("publish");
}

std::optional<WorkflowRun> RefusingWorkflowOps::get_workflow_run(std::string_view run_id,
                                                                 const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_run");
}

std::vector<WorkflowRun> RefusingWorkflowOps::get_child_workflow_runs(std::string_view parent_run_id,
                                                                      const NamespaceScope& scope) const {
  refuse_on_redis("get_child_workflow_runs");
}

std::vector<WorkflowRun> RefusingWorkflowOps::list_workflow_runs(const WorkflowRunFilter& filter,
                                                                 int64_t limit, int64_t offset,
                                                                 const NamespaceScope& scope) const {
  refuse_on_redis("list_workflow_runs");
}

std::vector<WorkflowRun> RefusingWorkflowOps::list_workflow_runs_after(
    const WorkflowRunFilter& filter, int64_t limit, const std::optional<KeysetCursor>& cursor,
    const NamespaceScope& scope) const {
  refuse_on_redis("list_workflow_runs_after");
}

void RefusingWorkflowOps::insert_workflow_run(const WorkflowRun& run, const NamespaceScope& scope) const {
  refuse_on_redis("insert_workflow_run");
}

void RefusingWorkflowOps::update_workflow_run_state(std::string_view run_id, WorkflowState state,
                                                    const std::optional<std::string>& error,
                                                    const NamespaceScope& scope) const {
  refuse_on_redis("update_workflow_run_state");
}

void RefusingWorkflowOps::set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at,
                                                        const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_run_completed_at");
}

std::optional<WorkflowNode> RefusingWorkflowOps::get_workflow_node(std::string_view run_id,
                                                                   std::string_view node_name,
                                                                   const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_node");
}

std::vector<WorkflowNode> RefusingWorkflowOps::get_workflow_nodes(std::string_view run_id,
                                                                  const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_nodes");
}

std::vector<WorkflowNode> RefusingWorkflowOps::get_workflow_nodes_with_prefix(
    std::string_view run_id, std::string_view prefix, const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_nodes_with_prefix");
}

void RefusingWorkflowOps::insert_workflow_node(const WorkflowNode& node, const NamespaceScope& scope) const {
  refuse_on_redis("insert_workflow_node");
}

void RefusingWorkflowOps::insert_workflow_node_batch(const std::vector<WorkflowNode>& nodes,
                                                     const NamespaceScope& scope) const {
  refuse_on_redis("insert_workflow_node_batch");
}

void RefusingWorkflowOps::set_workflow_node_job_id(std::string_view run_id, std::string_view node_name,
                                                   std::string_view job_id,
                                                   const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_job_id");
}

void RefusingWorkflowOps::fail_workflow_node(std::string_view run_id, std::string_view node_name,
                                             std::string_view error, const NamespaceScope& scope) const {
  refuse_on_redis("fail_workflow_node");
}

void RefusingWorkflowOps::set_workflow_node_running(std::string_view run_id, std::string_view node_name,
                                                    int64_t started_at, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_running");
}

void RefusingWorkflowOps::complete_workflow_node(std::string_view run_id, std::string_view node_name,
                                                 int64_t completed_at,
                                                 const std::optional<std::string>& result_hash,
                                                 const NamespaceScope& scope) const {
  refuse_on_redis("complete_workflow_node");
}

void RefusingWorkflowOps::set_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                                   NodeStatus status, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_status");
}

void RefusingWorkflowOps::set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                                        int64_t completed_at,
                                                        const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_compensated");
}

void RefusingWorkflowOps::set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                                          int32_t count, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_fan_out_count");
}

void RefusingWorkflowOps::set_workflow_node_compensating(std::string_view run_id, std::string_view node_name,
                                                         std::string_view compensation_job_id,
                                                         int64_t started_at,
                                                         const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_compensating");
}

void RefusingWorkflowOps::set_workflow_node_compensation_failed(std::string_view run_id,
                                                                std::string_view node_name,
                                                                std::string_view error, int64_t completed_at,
                                                                const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_compensation_failed");
}

bool RefusingWorkflowOps::finalize_fan_out_node(std::string_view run_id, std::string_view node_name,
                                                bool succeeded, const std::optional<std::string>& error,
                                                int64_t completed_at, const NamespaceScope& scope) const {
  refuse_on_redis("finalize_fan_out_node");
}

std::optional<WorkflowDefinition> RefusingWorkflowOps::get_workflow_definition_by_name(
    std::string_view name, std::optional<int32_t> version) const {
  refuse_on_redis("get_workflow_definition_by_name");
}

std::optional<WorkflowDefinition> RefusingWorkflowOps::get_workflow_definition(std::string_view id) const {
  refuse_on_redis("get_workflow_definition");
}

bool RefusingWorkflowOps::insert_workflow_definition(const WorkflowDefinition& definition) const {
  refuse_on_redis("insert_workflow_definition");
}

}  // namespace tarvel
