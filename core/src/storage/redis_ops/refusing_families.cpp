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

}  // namespace tarvel
