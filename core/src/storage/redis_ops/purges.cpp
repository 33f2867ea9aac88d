/*
 * Purges archived jobs on Redis and counts what retention would remove; the other purges forward
 * to their own families. Archived jobs are reached through three indexes: the per-status set
 * archived:status, the sorted set archived:all, and the sorted set archived:expiry scored by each
 * job's own deadline (completed_at + result_ttl_ms). The time-to-live purge runs one backfill
 * step, then the own-deadline pass, then the optional window pass. Each of these opens its own
 * connection. An id whose document is missing is dropped from the index being read and is not
 * counted.
 */
#include "storage/redis_ops/purges.h"

#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/number_text.h"
#include "model/job_json.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"
#include "storage/redis/walkers.h"
#include "storage/redis_ops/dead_letter.h"
#include "storage/redis_ops/job_history.h"
#include "storage/redis_ops/job_records.h"
#include "storage/redis_ops/observability.h"

namespace tarvel {

namespace {

// Page size for ZSCAN, SSCAN, range walks and the LIMIT of the window pass alike.
constexpr int64_t kArchiveCountPage = 500;

// The "(" prefix makes a Redis score bound exclusive. For example, below(1000) gives "(1000",
// which reads scores strictly under 1000.
std::string below(int64_t millis) { return "(" + f64_to_string(static_cast<double>(millis)); }

// An archived job the window removes: its own time-to-live, when it has
// one, must have run out too.
bool due_by_window(const Job& job, int64_t now) {
  // With no own time-to-live, the window alone decides and the job is due.
  if (!job.result_ttl_ms) return true;
  // Has a time-to-live but no completed_at, so no end can be computed and the job stays.
  if (!job.completed_at) return false;
  const std::optional<int64_t> end = checked_add<int64_t>(*job.completed_at, *job.result_ttl_ms);
  // An overflowing sum keeps the job. Example: completed_at 1000 and ttl 500 give end 1500, which
  // is due at now 1600 but not at now 1500.
  return end && *end < now;
}

// The archived documents of `ids`, in order, nullopt where one is missing.
std::vector<std::optional<Job>> load_archived(RedisConnection& conn, const RedisKeys& keys,
                                              const std::vector<std::string>& ids) {
  std::vector<std::optional<Job>> out;
  out.reserve(ids.size());
  // The GET replies come back in the order of ids. A missing key gives nullopt; an undecodable
  // document fails the call.
  for (std::optional<std::string>& text : redis_get_texts(conn, redis_archived_keys(keys, ids))) {
    out.push_back(text ? decode_document(*text, Unreadable::Fail, job_from_json) : std::nullopt);
  }
  return out;
}

std::vector<std::string> member_texts(const RedisReply& reply) {
  std::vector<std::string> out;
  // Reads the reply as an array of strings, one member each.
  for (const RedisReply& m : reply.array()) out.push_back(m.string());
  return out;
}

// One step of the archived:expiry backfill, until it is done.
void backfill_expiry_index(const RedisStore& store) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  // Any value under the flag key means the backfill is finished, so no scan runs again.
  if (conn.command({"GET", keys.archived_expiry_backfilled()}).string_or_nil()) return;
  // With no stored cursor, the scan starts at "0".
  std::string cursor = conn.command({"GET", keys.archived_expiry_cursor()}).string_or_nil().value_or("0");
  uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), parsed);
  // Strict parse: an empty cursor, non-digits or trailing characters all throw. The accepted
  // number is reformatted, so "007" is sent as "7".
  if (cursor.empty() || ec != std::errc() || end != cursor.data() + cursor.size()) {
    throw QueueError::redis(fmt::format("archive expiry backfill cursor is not a number: {:?}", cursor));
  }
  const ScanStep step = redis_zscan_step(conn, keys.archived_all(), std::to_string(parsed), kArchiveCountPage);
  RedisCommands index;
  for (const std::optional<Job>& job : load_archived(conn, keys, step.items)) {
    // Jobs without completed_at or result_ttl_ms, or whose deadline overflows, are not indexed and
    // leave only by the window.
    if (!job || !job->completed_at || !job->result_ttl_ms) continue;
    const std::optional<int64_t> deadline = checked_add<int64_t>(*job->completed_at, *job->result_ttl_ms);
    if (!deadline) continue;
    // ZADD replaces the score of an existing member, so an id indexed twice stays as one member.
    index.add({"ZADD", keys.archived_expiry(), f64_to_string(static_cast<double>(*deadline)), job->id});
  }
  if (!index.empty()) conn.pipeline(index);
  // Cursor "0" ends the scan, so the flag is set before the cursor is deleted. Otherwise the next
  // call resumes from the stored cursor. With COUNT 500 as a hint, an archive of 10,000 jobs takes
  // roughly 20 calls to backfill.
  if (step.cursor == "0") {
    conn.command({"SET", keys.archived_expiry_backfilled(), "1"});
    conn.command({"DEL", keys.archived_expiry_cursor()});
  } else {
    conn.command({"SET", keys.archived_expiry_cursor(), step.cursor});
  }
}

// The archived jobs whose own deadline lies before `now`.
uint64_t purge_past_own_deadline(const RedisStore& store, int64_t now) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  uint64_t deleted = 0;
  redis_walk_score_range(conn, keys.archived_expiry(), ScoreRange{"-inf", below(now), false}, kArchiveCountPage,
                         RangeWalk::Drain, [&](const std::vector<std::string>& ids) {
                           const std::vector<std::optional<Job>> jobs = load_archived(conn, keys, ids);
                           for (size_t i = 0; i < ids.size(); ++i) {
                             if (!jobs[i]) {
                               // The index entry has no document, so it is removed from
                               // archived:expiry only, uncounted.
                               conn.command({"ZREM", keys.archived_expiry(), ids[i]});
                               continue;
                             }
                             // The last argument is false here and in the window pass. Only
                             // purge_completed passes true, which is the purge whose jobs go with
                             // their error lists.
                             redis_delete_archived_job(store, conn, *jobs[i], false);
                             ++deleted;
                           }
                           return Walk::Continue;
                         });
  return deleted;
}

// The archived jobs scored before `cutoff` that are due by window; those
// kept move the page's offset on.
uint64_t purge_past_window(const RedisStore& store, int64_t cutoff, int64_t now) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  const std::string max = below(cutoff);
  const std::string count = std::to_string(kArchiveCountPage);
  uint64_t deleted = 0;
  // Counts the members kept in range. Deleted and dropped members leave archived:all, so only kept
  // ones shift the next LIMIT. For example, a full page with 3 kept jobs starts the next read at
  // offset 3.
  int64_t offset = 0;
  for (;;) {
    const std::vector<std::string> ids = member_texts(
        conn.command({"ZRANGEBYSCORE", keys.archived_all(), "-inf", max, "LIMIT", std::to_string(offset), count}));
    const std::vector<std::optional<Job>> jobs = load_archived(conn, keys, ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!jobs[i]) {
        conn.command({"ZREM", keys.archived_all(), ids[i]});
      } else if (due_by_window(*jobs[i], now)) {
        redis_delete_archived_job(store, conn, *jobs[i], false);
        ++deleted;
      } else {
        ++offset;
      }
    }
    // A short page means the range is exhausted.
    if (static_cast<int64_t>(ids.size()) < kArchiveCountPage) return deleted;
  }
}

}  // namespace

uint64_t redis_purge_completed(const RedisStore& store, int64_t cutoff) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  uint64_t deleted = 0;
  // Walks only the Complete status set, so archived jobs of other statuses are never touched here.
  redis_sscan_members(conn, keys.archived_status(static_cast<int32_t>(JobStatus::Complete)), kArchiveCountPage,
                      [&](const std::vector<std::string>& ids) {
                        for (const std::optional<Job>& job : load_archived(conn, keys, ids)) {
                          // Missing documents, jobs without completed_at and jobs at or after the
                          // cutoff stay. Only a completed_at strictly before the cutoff goes.
                          if (!job || !job->completed_at || *job->completed_at >= cutoff) continue;
                          redis_delete_archived_job(store, conn, *job, true);
                          ++deleted;
                        }
                        return Walk::Continue;
                      });
  return deleted;
}

uint64_t redis_purge_completed_with_ttl(const RedisStore& store, std::optional<int64_t> cutoff, int64_t now) {
  // Phase order matters: the backfill step runs first so the own-deadline pass sees the newly
  // indexed jobs. A throwing phase ends the call, and earlier deletions stand.
  backfill_expiry_index(store);
  uint64_t deleted = purge_past_own_deadline(store, now);
  if (cutoff) deleted += purge_past_window(store, *cutoff, now);
  return deleted;
}

uint64_t redis_count_expirable_archived_jobs(const RedisStore& store, std::optional<int64_t> cutoff,
                                             int64_t now) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  // Ids counted from the expiry index. The window pass consults this set so that a job present in
  // both indexes is counted once.
  std::unordered_set<std::string> counted;
  redis_walk_score_range(conn, keys.archived_expiry(), ScoreRange{"-inf", below(now), false}, kArchiveCountPage,
                         RangeWalk::Advance, [&](const std::vector<std::string>& ids) {
                           counted.insert(ids.begin(), ids.end());
                           return Walk::Continue;
                         });
  // Every expiry id below now is counted without loading its document.
  uint64_t count = counted.size();
  if (!cutoff) return count;
  redis_walk_score_range(
      conn, keys.archived_all(), ScoreRange{"-inf", below(*cutoff), false}, kArchiveCountPage, RangeWalk::Advance,
      [&](const std::vector<std::string>& ids) {
        std::vector<std::string> fresh;
        for (const std::string& id : ids) {
          // Only ids not already counted are loaded from archived:all.
          if (!counted.contains(id)) fresh.push_back(keys.archived(id));
        }
        for (const Job& job : redis_load_documents(conn, fresh, Unreadable::Fail, job_from_json)) {
          // Same rule as the window purge, so the preview matches what purge_past_window would
          // delete.
          if (due_by_window(job, now)) ++count;
        }
        return Walk::Continue;
      });
  return count;
}

// These forward to the free functions of the job-history, observability and dead-letter families
// on this store.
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

uint64_t RedisPurgeOps::purge_completed(int64_t cutoff) const { return redis_purge_completed(store_, cutoff); }

uint64_t RedisPurgeOps::purge_completed_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const {
  return redis_purge_completed_with_ttl(store_, window_cutoff, now);
}

uint64_t RedisPurgeOps::purge_dead_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const {
  return redis_purge_dead_with_ttl(store_, window_cutoff, now);
}

RetentionCounts RedisPurgeOps::retention_counts(const RetentionCutoffs& cutoffs, int64_t now) const {
  RetentionCounts counts;
  // The archive and dead-letter counts always run, because their own time-to-live applies even
  // with no window cutoff.
  counts.archived_jobs = redis_count_expirable_archived_jobs(store_, cutoffs.archived_jobs, now);
  counts.dead_letter = redis_count_expired_dead_letters(store_, cutoffs.dead_letter, now);
  // Task logs, metrics and job errors are only counted when their cutoff is set; otherwise the
  // RetentionCounts field keeps its default.
  if (cutoffs.task_logs) counts.task_logs = redis_count_task_logs_before(store_, *cutoffs.task_logs);
  if (cutoffs.task_metrics) counts.task_metrics = redis_count_metrics_before(store_, *cutoffs.task_metrics);
  if (cutoffs.job_errors) counts.job_errors = redis_count_job_errors_before(store_, *cutoffs.job_errors);
  return counts;
}

}  // namespace tarvel
