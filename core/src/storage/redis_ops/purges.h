// The purge family on Redis: the retention step of job errors
// (job_history.h), task metrics and task logs (observability.h), the
// dead-letter purges (dead_letter.h) and the retention preview are built;
// the other purges refuse until they are.
//
// The metric and task-log purges take the records stamped at or before the
// cutoff (their all-index's score range, inclusive), and run as the sweep of
// storage/ops/purges.h, logging its cap under kRedisPurgeLogTarget.
//
// The dead-letter purge by cutoff keeps the Redis reading of its bound: an
// entry failed exactly at the cutoff goes (ZRANGEBYSCORE is inclusive). The
// retention sweep and its count keep the strict window and take an entry
// whose own time-to-live ends exactly at `now`.
//
// The retention preview counts per table what its step would remove: the
// archived jobs past their own time-to-live (archived:expiry below `now`)
// and, with the window on, those of archived:all below the cutoff that are
// due by window; the dead letters as their sweep judges them; the task logs,
// metrics and job errors with their windows on, each as its purge reads its
// bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

inline constexpr std::string_view kRedisPurgeLogTarget = "tarvel_core::storage::redis_backend::purge";

// The archived jobs the archive's retention would remove at `now`: every id
// of archived:expiry scored before `now`, then, with a cutoff, the ids of
// archived:all scored before it (not counted already) whose document
// exists and is due by window (no result_ttl_ms, or completed_at +
// result_ttl_ms before `now` without overflow). Writes nothing.
uint64_t redis_count_expirable_archived_jobs(const RedisStore& store, std::optional<int64_t> cutoff, int64_t now);

class RedisPurgeOps final : public RefusingPurgeOps {
 public:
  explicit RedisPurgeOps(RedisStore store) : store_(std::move(store)) {}

  uint64_t purge_job_errors(int64_t cutoff) const override;
  uint64_t purge_metrics(int64_t cutoff) const override;
  uint64_t purge_task_logs(int64_t cutoff) const override;
  uint64_t purge_dead(int64_t cutoff) const override;
  uint64_t purge_dead_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const override;
  RetentionCounts retention_counts(const RetentionCutoffs& cutoffs, int64_t now) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
