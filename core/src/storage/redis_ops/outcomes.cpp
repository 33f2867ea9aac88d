#include "storage/redis_ops/outcomes.h"

#include "storage/redis_ops/claim_check.h"

namespace tarvel {

bool RedisOutcomeOps::check_attempt_fence(std::string_view job_id, const AttemptClaim& claim,
                                          const NamespaceScope& scope) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_check_attempt_fence(store_, conn, job_id, claim, scope);
}

}  // namespace tarvel
