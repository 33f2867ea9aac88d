#include "storage/redis_ops/completion.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "common/number_text.h"
#include "model/dead_job_json.h"
#include "model/dead_letter.h"
#include "model/job_json.h"
#include "storage/ops/job_control.h"
#include "storage/ops/outcomes.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis_ops/claim_check.h"
#include "storage/redis_ops/cascade.h"
#include "storage/redis_ops/job_history.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {
namespace {

constexpr int32_t kRunningCode = static_cast<int32_t>(JobStatus::Running);

std::string document_of(const Job& job) {
  std::string out;
  serialize_job(job, out);
  return out;
}

// Runs a fenced write of one job. `decide` gets the live job (none when it
// is gone) after the reads and returns the writes, or nullopt when the
// caller no longer holds the attempt; it may also throw. A lost fence is
// committed too, as an empty MULTI/EXEC: the watch then proves that the job
// the answer rests on is still as read (else the round runs again), so a
// caller whose attempt was just retried finds the job Pending, not lost.
// True when the writes committed.
template <class Decide>
bool fenced_write(const RedisStore& store, RedisConnection& conn, std::string_view job_id, Decide decide) {
  const RedisKeys keys = store.keys();
  const std::string job_key = keys.job(job_id);
  const std::string claim_key = keys.exec_claim(job_id);
  bool lost = false;
  redis_optimistic_write(conn, {job_key, claim_key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
    std::optional<RedisCommands> writes = decide(c, redis_load_job(store, c, job_id));
    lost = !writes;
    return writes ? std::move(writes) : RedisCommands();
  });
  return !lost;
}

// The completion of one job on the caller's connection: the completed job,
// or nullopt when the caller no longer holds the attempt. `also` appends
// writes that commit with the archive move (the batch's metric).
template <class Also>
std::optional<Job> complete_on(const RedisStore& store, RedisConnection& conn, std::string_view job_id,
                               const std::optional<Bytes>& result, const AttemptClaim& claim,
                               const NamespaceScope& scope, int64_t now, Also also) {
  Job done;
  const auto decide = [&](RedisConnection& c, std::optional<Job> job) -> std::optional<RedisCommands> {
    if (!job || job->status != JobStatus::Running || !scope.admits(job->namespace_)) {
      throw QueueError::job_not_found(std::string(job_id));
    }
    if (redis_check_attempt_fence(store, c, job_id, claim, scope)) return std::nullopt;
    job->status = JobStatus::Complete;
    job->completed_at = now;
    job->result = result;
    // A result the server would not take fails the completion at once, with
    // nothing sent: Serialization, which the result handler turns into a
    // failed attempt rather than a write to try again.
    const std::string document = document_of(*job);
    redis_check_document_size("job document with its result", document, store.document_limit);
    RedisCommands body;
    redis_job_write_commands(store, body, *job, kRunningCode, document);
    also(body, *job);
    done = std::move(*job);
    return body;
  };
  if (!fenced_write(store, conn, job_id, decide)) return std::nullopt;
  return done;
}

void release_unique_of(const RedisStore& store, RedisConnection& conn, const Job& done) {
  if (done.unique_key) redis_release_unique_key(store, conn, done.namespace_, *done.unique_key, done.id);
}

}  // namespace

AttemptWrite redis_complete_job(const RedisStore& store, std::string_view job_id, const std::optional<Bytes>& result,
                                const AttemptClaim& claim, const NamespaceScope& scope, int64_t now) {
  RedisConnection conn = open_redis_connection(store);
  const std::optional<Job> done =
      complete_on(store, conn, job_id, result, claim, scope, now, [](RedisCommands&, const Job&) {});
  if (!done) return AttemptWrite::ClaimLost;
  release_unique_of(store, conn, *done);
  return AttemptWrite::Applied;
}

AttemptWrite redis_complete_jobs_batch(const RedisStore& store, const std::vector<JobSuccess>& successes,
                                       const NamespaceScope& scope, int64_t now, size_t& finalised) {
  finalised = 0;
  if (successes.empty()) return AttemptWrite::Applied;
  RedisConnection conn = open_redis_connection(store);
  for (const JobSuccess& s : successes) {
    const auto metric = [&](RedisCommands& body, const Job& job) {
      redis_task_metric_commands(store, body, s.task_name, s.job_id, s.wall_time_ns, 0, true, job.namespace_,
                                 now);
    };
    const std::optional<Job> done = complete_on(store, conn, s.job_id, s.result, s.claim, scope, now, metric);
    if (!done) return AttemptWrite::ClaimLost;
    // Archived with its metric: whatever fails from here on, this one is done.
    ++finalised;
    release_unique_of(store, conn, *done);
  }
  return AttemptWrite::Applied;
}

AttemptWrite redis_mark_job_cancelled(const RedisStore& store, std::string_view job_id, const AttemptClaim& claim,
                                      const NamespaceScope& scope, int64_t now) {
  RedisConnection conn = open_redis_connection(store);
  const auto decide = [&](RedisConnection& c, std::optional<Job> job) -> std::optional<RedisCommands> {
    if (!job || redis_check_attempt_fence(store, c, job_id, claim, scope)) return std::nullopt;
    // The fence found the job Running on this attempt.
    job->status = JobStatus::Cancelled;
    job->completed_at = now;
    job->error = std::string(kCancelledByRequest);
    RedisCommands body;
    redis_job_write_commands(store, body, *job, kRunningCode, document_of(*job));
    body.add({"SREM", store.keys().jobs_cancel_requested(), job_id});
    return body;
  };
  if (!fenced_write(store, conn, job_id, decide)) return AttemptWrite::ClaimLost;
  redis_cancel_dependents(store, conn, job_id, kDependencyCancelled, scope, now);
  return AttemptWrite::Applied;
}

AttemptWrite redis_move_to_dead_letter(const RedisStore& store, const Job& job, std::string_view error,
                                       const std::optional<std::string>& marker, bool shed,
                                       const AttemptClaim& claim, int64_t now) {
  const DeadJobEntry entry = dead_letter_entry_of(job, error, marker, shed, now);
  std::string entry_document;
  serialize_dead_job_entry(entry, entry_document);
  Job dead = job;
  dead.status = JobStatus::Dead;
  dead.error = std::string(error);
  dead.completed_at = now;
  const std::string dead_document = document_of(dead);
  redis_check_document_size("dead-letter entry", entry_document, store.document_limit);
  redis_check_document_size("job document", dead_document, store.document_limit);
  const RedisKeys keys = store.keys();

  RedisConnection conn = open_redis_connection(store);
  const auto decide = [&](RedisConnection& c, std::optional<Job> stored) -> std::optional<RedisCommands> {
    if (!stored || redis_check_attempt_fence(store, c, job.id, claim, NamespaceScope::any())) return std::nullopt;
    RedisCommands body;
    body.add({"SET", keys.dlq(entry.id), entry_document});
    body.add({"ZADD", keys.dlq_all(), f64_to_string(static_cast<double>(now)), entry.id});
    // The indexes the job leaves are those of the document read under the
    // watch, not of the caller's older copy.
    redis_job_write_commands(store, body, dead, static_cast<int32_t>(stored->status), dead_document);
    return body;
  };
  if (!fenced_write(store, conn, job.id, decide)) return AttemptWrite::ClaimLost;
  redis_cancel_dependents(store, conn, job.id, kDependencyFailed, job.namespace_, now);
  return AttemptWrite::Applied;
}

AttemptWrite redis_retry_job(const RedisStore& store, std::string_view job_id, int64_t retry_at,
                             const AttemptClaim& claim, const NamespaceScope& scope) {
  RedisConnection conn = open_redis_connection(store);
  const auto decide = [&](RedisConnection& c, std::optional<Job> job) -> std::optional<RedisCommands> {
    if (!job || !scope.admits(job->namespace_)) return std::nullopt;
    if (redis_check_attempt_fence(store, c, job_id, claim, scope)) return std::nullopt;
    // The fence found the job Running on this attempt.
    const int32_t previous = static_cast<int32_t>(job->status);
    job->status = JobStatus::Pending;
    job->scheduled_at = retry_at;
    job->retry_count = saturating_add<int32_t>(job->retry_count, 1);
    job->started_at.reset();
    job->completed_at.reset();
    job->error.reset();
    RedisCommands body;
    redis_write_pending_commands(store, body, *job, previous, /*release_claim=*/true, document_of(*job));
    return body;
  };
  return fenced_write(store, conn, job_id, decide) ? AttemptWrite::Applied : AttemptWrite::ClaimLost;
}

std::vector<std::string> redis_put_back_attempts(const RedisStore& store,
                                                 const std::vector<AttemptPutBack>& attempts,
                                                 const NamespaceScope& scope, int64_t now) {
  std::vector<std::string> back;
  if (attempts.empty()) return back;
  // Each job once, at its first listing.
  std::vector<const AttemptPutBack*> listed;
  std::unordered_set<std::string_view> seen;
  for (const AttemptPutBack& a : attempts) {
    if (seen.insert(a.job_id).second) listed.push_back(&a);
  }
  const RedisKeys keys = store.keys();
  std::vector<std::string> watched_keys;
  for (const AttemptPutBack* a : listed) {
    watched_keys.push_back(keys.job(a->job_id));
    watched_keys.push_back(keys.exec_claim(a->job_id));
  }
  const std::vector<std::string_view> watched(watched_keys.begin(), watched_keys.end());

  RedisConnection conn = open_redis_connection(store);
  // Every decision commits together, the lost fences too (an empty
  // transaction then proves the jobs were as read), as fenced_write does.
  redis_optimistic_write(conn, RedisArgs(watched), [&](RedisConnection& c) -> std::optional<RedisCommands> {
    back.clear();
    RedisCommands body;
    for (const AttemptPutBack* a : listed) {
      std::optional<Job> job = redis_load_job(store, c, a->job_id);
      if (!job || !scope.admits(job->namespace_)) continue;
      if (redis_check_attempt_fence(store, c, a->job_id, a->claim, scope)) continue;
      // The fence found the job Running on this attempt.
      const int32_t previous = static_cast<int32_t>(job->status);
      job->status = JobStatus::Pending;
      job->scheduled_at = now;
      job->started_at.reset();
      job->completed_at.reset();
      job->error.reset();
      redis_write_pending_commands(store, body, *job, previous, /*release_claim=*/true, document_of(*job));
      if (a->error) {
        redis_job_error_commands(store, body, a->job_id, clamp_to<int32_t>(a->claim.attempt), *a->error, now);
      }
      back.push_back(a->job_id);
    }
    return body;
  });
  return back;
}

}  // namespace tarvel
