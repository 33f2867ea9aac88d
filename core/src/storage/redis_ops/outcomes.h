// The outcomes family on Redis: the fence query (claim_check.h), and the
// fenced completion and retry of one job (completion.h) and the circuit
// breakers (breakers.h) are built; the batch completion, the cancelled
// outcome, the dead-letter move and the error and metric records refuse
// until they are.
#pragma once

#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

class RedisOutcomeOps : public RefusingOutcomeOps {
 public:
  explicit RedisOutcomeOps(RedisStore store) : store_(std::move(store)) {}

  AttemptWrite complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                            const AttemptClaim& claim, const NamespaceScope& scope,
                            int64_t now) const override;
  AttemptWrite retry_job(std::string_view job_id, int64_t retry_at, const AttemptClaim& claim,
                         const NamespaceScope& scope) const override;
  bool check_attempt_fence(std::string_view job_id, const AttemptClaim& claim,
                           const NamespaceScope& scope) const override;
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
