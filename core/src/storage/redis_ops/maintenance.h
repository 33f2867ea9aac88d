// The maintenance family on Redis: the claim purge, reclaim, take-over and
// lookup (claims.h) and the lock sweep (coordination.h) are built, and the
// vacuum has nothing to do; the other sweeps refuse until they are.
#pragma once

#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

class RedisMaintenanceOps : public RefusingMaintenanceOps {
 public:
  explicit RedisMaintenanceOps(RedisStore store) : store_(std::move(store)) {}

  uint64_t reap_expired_locks(int64_t now) const override;
  uint64_t purge_execution_claims(int64_t cutoff) const override;
  // Nothing to vacuum: a job taken leaves no entry behind in its pending set.
  void vacuum_jobs() const override {}
  std::pair<bool, int64_t> reclaim_execution(std::string_view job_id, std::string_view holder,
                                             std::string_view new_owner, int64_t now) const override;
  std::optional<int64_t> take_over_execution(std::string_view job_id, std::string_view new_owner,
                                             int64_t deadline, int64_t now) const override;
  std::optional<ClaimOwnerRow> get_execution_claim(std::string_view job_id) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
