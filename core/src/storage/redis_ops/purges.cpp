#include "storage/redis_ops/purges.h"

#include <unordered_set>

#include "common/checked.h"
#include "common/number_text.h"
#include "model/job_json.h"
#include "storage/redis/documents.h"
#include "storage/redis/walkers.h"
#include "storage/redis_ops/dead_letter.h"
#include "storage/redis_ops/job_history.h"
#include "storage/redis_ops/observability.h"

namespace tarvel {

namespace {

constexpr int64_t kArchiveCountPage = 500;

std::string below(int64_t millis) { return "(" + f64_to_string(static_cast<double>(millis)); }

// An archived job the window removes: its own time-to-live, when it has
// one, must have run out too.
bool due_by_window(const Job& job, int64_t now) {
  if (!job.result_ttl_ms) return true;
  if (!job.completed_at) return false;
  const std::optional<int64_t> end = checked_add<int64_t>(*job.completed_at, *job.result_ttl_ms);
  return end && *end < now;
}

}  // namespace

uint64_t redis_count_expirable_archived_jobs(const RedisStore& store, std::optional<int64_t> cutoff,
                                             int64_t now) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  std::unordered_set<std::string> counted;
  redis_walk_score_range(conn, keys.archived_expiry(), ScoreRange{"-inf", below(now), false}, kArchiveCountPage,
                         RangeWalk::Advance, [&](const std::vector<std::string>& ids) {
                           counted.insert(ids.begin(), ids.end());
                           return Walk::Continue;
                         });
  uint64_t count = counted.size();
  if (!cutoff) return count;
  redis_walk_score_range(
      conn, keys.archived_all(), ScoreRange{"-inf", below(*cutoff), false}, kArchiveCountPage, RangeWalk::Advance,
      [&](const std::vector<std::string>& ids) {
        std::vector<std::string> fresh;
        for (const std::string& id : ids) {
          if (!counted.contains(id)) fresh.push_back(keys.archived(id));
        }
        for (const Job& job : redis_load_documents(conn, fresh, Unreadable::Fail, job_from_json)) {
          if (due_by_window(job, now)) ++count;
        }
        return Walk::Continue;
      });
  return count;
}

uint64_t RedisPurgeOps::purge_job_errors(int64_t cutoff) const {
  return redis_purge_job_errors(store_, cutoff);
}

uint64_t RedisPurgeOps::purge_metrics(int64_t cutoff) const {
  return redis_purge_metrics(store_, cutoff);
}

uint64_t RedisPurgeOps::purge_task_logs(int64_t cutoff) const {
  return redis_purge_task_logs(store_, cutoff);
}

uint64_t RedisPurgeOps::purge_dead(int64_t cutoff) const { return redis_purge_dead(store_, cutoff); }

uint64_t RedisPurgeOps::purge_dead_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const {
  return redis_purge_dead_with_ttl(store_, window_cutoff, now);
}

RetentionCounts RedisPurgeOps::retention_counts(const RetentionCutoffs& cutoffs, int64_t now) const {
  RetentionCounts counts;
  counts.archived_jobs = redis_count_expirable_archived_jobs(store_, cutoffs.archived_jobs, now);
  counts.dead_letter = redis_count_expired_dead_letters(store_, cutoffs.dead_letter, now);
  if (cutoffs.task_logs) counts.task_logs = redis_count_task_logs_before(store_, *cutoffs.task_logs);
  if (cutoffs.task_metrics) counts.task_metrics = redis_count_metrics_before(store_, *cutoffs.task_metrics);
  if (cutoffs.job_errors) counts.job_errors = redis_count_job_errors_before(store_, *cutoffs.job_errors);
  return counts;
}

}  // namespace tarvel
