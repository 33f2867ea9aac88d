// The purge family on Redis: the retention step of job errors
// (job_history.h), task metrics and task logs (observability.h), the
// dead-letter purges (dead_letter.h), the archived-job purges below and the
// retention preview.
//
// Archived jobs by instant (purge_completed): the archived Complete jobs
// (archived:status:2) whose completed_at lies strictly before the cutoff go
// with their error lists; jobs without completed_at stay. Their task logs,
// metrics and replay records stay for their own windows.
//
// Archived jobs by time-to-live (purge_completed_with_ttl), in three phases
// on a connection each; a failing phase ends the call and what went before
// stays gone:
//   1. one step (ZSCAN COUNT 500) of the backfill that puts archived jobs
//      stored before archived:expiry existed into it: archived:expiry:cursor
//      holds the resume point, archived:expiry:backfilled "1" (any value)
//      says it is done, after which it never scans again. A cursor that is
//      not an unsigned decimal fails the call (QueueError Redis).
//   2. the ids of archived:expiry scored before `now` (their own deadline).
//   3. with a window cutoff, the ids of archived:all scored before it that
//      are due by window (below). Their error lists stay.
// An id whose document is missing leaves the index it was read from and is
// not counted.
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
#include "storage/ops/purges.h"

namespace tarvel {

inline constexpr std::string_view kRedisPurgeLogTarget = "tarvel_core::storage::redis_backend::purge";

// The archived jobs the archive's retention would remove at `now`: every id
// of archived:expiry scored before `now`, then, with a cutoff, the ids of
// archived:all scored before it (not counted already) whose document
// exists and is due by window (no result_ttl_ms, or completed_at +
// result_ttl_ms before `now` without overflow). Writes nothing.
uint64_t redis_count_expirable_archived_jobs(const RedisStore& store, std::optional<int64_t> cutoff, int64_t now);

uint64_t redis_purge_completed(const RedisStore& store, int64_t cutoff);
uint64_t redis_purge_completed_with_ttl(const RedisStore& store, std::optional<int64_t> cutoff, int64_t now);

class RedisPurgeOps final : public PurgeOps {
 public:
  explicit RedisPurgeOps(RedisStore store) : store_(std::move(store)) {}

  uint64_t purge_job_errors(int64_t cutoff) const override;
  uint64_t purge_metrics(int64_t cutoff) const override;
  uint64_t purge_task_logs(int64_t cutoff) const override;
  uint64_t purge_dead(int64_t cutoff) const override;
  uint64_t purge_completed(int64_t cutoff) const override;
  uint64_t purge_completed_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const override;
  uint64_t purge_dead_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const override;
  RetentionCounts retention_counts(const RetentionCutoffs& cutoffs, int64_t now) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
