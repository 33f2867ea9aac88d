// The purge family on Redis: the retention step of job errors
// (job_history.h) and the purges of task metrics and task logs
// (observability.h) are built; the other purges and the retention preview
// refuse until they are.
//
// The metric and task-log purges take the records stamped at or before the
// cutoff (their all-index's score range, inclusive), and run as the sweep of
// storage/ops/purges.h, logging its cap under kRedisPurgeLogTarget.
#pragma once

#include <string_view>

#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

inline constexpr std::string_view kRedisPurgeLogTarget = "tarvel_core::storage::redis_backend::purge";

class RedisPurgeOps final : public RefusingPurgeOps {
 public:
  explicit RedisPurgeOps(RedisStore store) : store_(std::move(store)) {}

  uint64_t purge_job_errors(int64_t cutoff) const override;
  uint64_t purge_metrics(int64_t cutoff) const override;
  uint64_t purge_task_logs(int64_t cutoff) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
