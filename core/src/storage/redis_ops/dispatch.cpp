#include "storage/redis_ops/dispatch.h"

#include "storage/redis_ops/claims.h"

namespace tarvel {

std::optional<int64_t> RedisDispatchOps::claim_execution(std::string_view job_id, std::string_view owner,
                                                         int64_t now) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_claim_execution(store_, conn, job_id, owner, now);
}

std::vector<std::optional<int64_t>> RedisDispatchOps::claim_executions(const std::vector<std::string>& job_ids,
                                                                       std::string_view owner,
                                                                       int64_t now) const {
  if (job_ids.empty()) return {};
  RedisConnection conn = open_redis_connection(store_);
  return redis_claim_executions(store_, conn, job_ids, owner, now);
}

bool RedisDispatchOps::release_attempt_claim(std::string_view job_id, std::string_view owner,
                                             int64_t epoch) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_release_attempt_claim(store_, conn, job_id, owner, epoch);
}

}  // namespace tarvel
