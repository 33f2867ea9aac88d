#include "storage/redis_ops/outcomes.h"

#include "storage/redis_ops/claim_check.h"
#include "storage/redis_ops/completion.h"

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
  RedisConnection conn = open_redis_connection(store_);
  return redis_check_attempt_fence(store_, conn, job_id, claim, scope);
}

}  // namespace tarvel
