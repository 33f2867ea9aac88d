#include "storage/redis_ops/purges.h"

#include "storage/redis_ops/job_history.h"

namespace tarvel {

uint64_t RedisPurgeOps::purge_job_errors(int64_t cutoff) const {
  return redis_purge_job_errors(store_, cutoff);
}

}  // namespace tarvel
