// The purge family on Redis: the retention step of job errors
// (job_history.h), the dead-letter purges (dead_letter.h) and the retention
// preview are built; the other purges refuse until they are.
//
// The dead-letter purge by cutoff keeps the Redis reading of its bound: an
// entry failed exactly at the cutoff goes (ZRANGEBYSCORE is inclusive). The
// retention sweep and its count keep the strict window and take an entry
// whose own time-to-live ends exactly at `now`.
//
// The retention preview counts per table what its step would remove: the
// archived jobs past their own time-to-live (archived:expiry below `now`)
// and, with the window on, those of archived:all below the cutoff that are
// due by window; the dead letters as their sweep judges them; the job
// errors with their window on. The task-log and metric parts refuse while
// a cutoff is given for them, until their counts are built.
#pragma once

#include <cstdint>
#include <optional>

#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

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
  uint64_t purge_dead(int64_t cutoff) const override;
  uint64_t purge_dead_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const override;
  RetentionCounts retention_counts(const RetentionCutoffs& cutoffs, int64_t now) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
