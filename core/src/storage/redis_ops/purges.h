// The purge family on Redis: the retention step of job errors
// (job_history.h) is built; the other purges and the retention preview
// refuse until they are.
#pragma once

#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

class RedisPurgeOps final : public RefusingPurgeOps {
 public:
  explicit RedisPurgeOps(RedisStore store) : store_(std::move(store)) {}

  uint64_t purge_job_errors(int64_t cutoff) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
