/*
 * Implements the outcome family on Redis by forwarding each method, with the held store, to free
 * functions of the completion, claim check, job history and breaker modules. Attempt writes
 * (complete, retry, cancel, dead letter, batch completion) return those functions' AttemptWrite
 * unchanged. Only check_attempt_fence opens a connection here, handing it over together with the
 * store. The refusal check works from the task name alone.
 */
#include "storage/redis_ops/outcomes.h"

#include "storage/redis_ops/breakers.h"
#include "storage/redis_ops/claim_check.h"
#include "storage/redis_ops/completion.h"
#include "storage/redis_ops/job_history.h"

namespace tarvel {

AttemptWrite RedisOutcomeOps::complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                                           const AttemptClaim& claim, const NamespaceScope& scope,
                                           int64_t now) const {
  return redis_complete_job(store_, job_id, result, claim, scope, now);
}

AttemptWrite RedisOutcomeOps::retry_job(std::string_view job_id, int64_t retry_at, const AttemptClaim& claim,
                                        const NamespaceScope& scope) const {
  return redis_retry_job(store_, job_id, retry_at, claim, scope);
}

bool RedisOutcomeOps::check_attempt_fence(std::string_view job_id, const AttemptClaim& claim,
                                          const NamespaceScope& scope) const {
  // The fence check takes a connection from the caller, so one is opened for this call alone.
  RedisConnection conn = open_redis_connection(store_);
  return redis_check_attempt_fence(store_, conn, job_id, claim, scope);
}

AttemptWrite RedisOutcomeOps::complete_jobs_batch(const std::vector<JobSuccess>& successes,
                                                  const NamespaceScope& scope, int64_t now,
                                                  size_t& finalised) const {
  // `finalised` is the caller's variable, passed through for redis_complete_jobs_batch to set.
  return redis_complete_jobs_batch(store_, successes, scope, now, finalised);
}

void RedisOutcomeOps::record_job_error(std::string_view job_id, int32_t attempt, std::string_view error,
                                       const NamespaceScope& scope, int64_t now) const {
  redis_record_job_error(store_, job_id, attempt, error, scope, now);
}

AttemptWrite RedisOutcomeOps::mark_job_cancelled(std::string_view job_id, const AttemptClaim& claim,
                                                 const NamespaceScope& scope, int64_t now) const {
  return redis_mark_job_cancelled(store_, job_id, claim, scope, now);
}

AttemptWrite RedisOutcomeOps::move_to_dead_letter(const Job& job, std::string_view error,
                                                  const std::optional<std::string>& marker, bool shed,
                                                  const AttemptClaim& claim, int64_t now) const {
  // The job is passed whole, with the dead-letter marker and the shed flag as given.
  return redis_move_to_dead_letter(store_, job, error, marker, shed, claim, now);
}

void RedisOutcomeOps::record_task_metric(std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                                         int64_t memory_bytes, bool succeeded, const NamespaceScope& scope,
                                         int64_t now) const {
  // The metric is stamped with scope.name(), the same namespace string task logs carry.
  redis_record_task_metric(store_, task_name, job_id, wall_time_ns, memory_bytes, succeeded, scope.name(), now);
}

std::optional<CircuitBreakerState> RedisOutcomeOps::get_circuit_breaker(std::string_view task_name) const {
  return redis_get_circuit_breaker(store_, task_name);
}

std::vector<CircuitBreakerState> RedisOutcomeOps::list_circuit_breakers() const {
  return redis_list_circuit_breakers(store_);
}

void RedisOutcomeOps::save_circuit_breaker(const CircuitBreakerState& state) const {
  redis_save_circuit_breaker(store_, state);
}

std::optional<std::string> RedisOutcomeOps::breaker_task_refusal(std::string_view task_name) const {
  // No store is consulted: the answer depends only on the task name.
  return redis_breaker_task_refusal(task_name);
}

}  // namespace tarvel
