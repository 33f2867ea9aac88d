#include "storage/redis_ops/maintenance.h"

#include "storage/redis_ops/claims.h"
#include "storage/redis_ops/coordination.h"

namespace tarvel {

uint64_t RedisMaintenanceOps::reap_expired_locks(int64_t now) const {
  return redis_reap_expired_locks(store_, now);
}

uint64_t RedisMaintenanceOps::purge_execution_claims(int64_t cutoff) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_purge_execution_claims(store_, conn, cutoff);
}

std::pair<bool, int64_t> RedisMaintenanceOps::reclaim_execution(std::string_view job_id,
                                                                std::string_view holder,
                                                                std::string_view new_owner,
                                                                int64_t now) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_reclaim_execution(store_, conn, job_id, holder, new_owner, now);
}

std::optional<int64_t> RedisMaintenanceOps::take_over_execution(std::string_view job_id,
                                                                std::string_view new_owner, int64_t deadline,
                                                                int64_t now) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_take_over_execution(store_, conn, job_id, new_owner, deadline, now);
}

std::optional<ClaimOwnerRow> RedisMaintenanceOps::get_execution_claim(std::string_view job_id) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_get_execution_claim(store_, conn, job_id);
}

}  // namespace tarvel
