#include "storage/redis_ops/purges.h"

#include "storage/redis_ops/job_history.h"
#include "storage/redis_ops/observability.h"

namespace tarvel {

uint64_t RedisPurgeOps::purge_job_errors(int64_t cutoff) const {
  return redis_purge_job_errors(store_, cutoff);
}

uint64_t RedisPurgeOps::purge_metrics(int64_t cutoff) const {
  return redis_purge_metrics(store_, cutoff);
}

uint64_t RedisPurgeOps::purge_task_logs(int64_t cutoff) const {
  return redis_purge_task_logs(store_, cutoff);
}

}  // namespace tarvel
