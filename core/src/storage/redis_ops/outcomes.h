// The outcomes family on Redis: the fence query (claim_check.h), the fenced
// completions, retry, cancelled outcome and dead-letter move
// (completion.h), the error and metric records (job_history.h) and the
// circuit breakers (breakers.h).
#pragma once

#include "storage/redis/store.h"
#include "storage/ops/outcomes.h"

namespace tarvel {

class RedisOutcomeOps final : public OutcomeOps {
 public:
  explicit RedisOutcomeOps(RedisStore store) : store_(std::move(store)) {}

  AttemptWrite complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                            const AttemptClaim& claim, const NamespaceScope& scope,
                            int64_t now) const override;
  AttemptWrite retry_job(std::string_view job_id, int64_t retry_at, const AttemptClaim& claim,
                         const NamespaceScope& scope) const override;
  bool check_attempt_fence(std::string_view job_id, const AttemptClaim& claim,
                           const NamespaceScope& scope) const override;
  AttemptWrite complete_jobs_batch(const std::vector<JobSuccess>& successes, const NamespaceScope& scope,
                                   int64_t now, size_t& finalised) const override;
  void record_job_error(std::string_view job_id, int32_t attempt, std::string_view error,
                        const NamespaceScope& scope, int64_t now) const override;
  AttemptWrite mark_job_cancelled(std::string_view job_id, const AttemptClaim& claim, const NamespaceScope& scope,
                                  int64_t now) const override;
  AttemptWrite move_to_dead_letter(const Job& job, std::string_view error, const std::optional<std::string>& marker,
                                   bool shed, const AttemptClaim& claim, int64_t now) const override;
  void record_task_metric(std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                          int64_t memory_bytes, bool succeeded, const NamespaceScope& scope,
                          int64_t now) const override;
  // Circuit breakers (breakers.h).
  std::optional<CircuitBreakerState> get_circuit_breaker(std::string_view task_name) const override;
  std::vector<CircuitBreakerState> list_circuit_breakers() const override;
  void save_circuit_breaker(const CircuitBreakerState& state) const override;
  std::optional<std::string> breaker_task_refusal(std::string_view task_name) const override;

 protected:
  const RedisStore& store() const { return store_; }

 private:
  RedisStore store_;
};

}  // namespace tarvel
