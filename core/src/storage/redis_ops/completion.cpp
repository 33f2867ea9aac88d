#include "storage/redis_ops/completion.h"

#include <string>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "model/job_json.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis_ops/claim_check.h"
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

}  // namespace

AttemptWrite redis_complete_job(const RedisStore& store, std::string_view job_id, const std::optional<Bytes>& result,
                                const AttemptClaim& claim, const NamespaceScope& scope, int64_t now) {
  RedisConnection conn = open_redis_connection(store);
  Job done;
  const auto decide = [&](RedisConnection& c, std::optional<Job> job) -> std::optional<RedisCommands> {
    if (!job || job->status != JobStatus::Running || !scope.admits(job->namespace_)) {
      throw QueueError::job_not_found(std::string(job_id));
    }
    if (redis_check_attempt_fence(store, c, job_id, claim, scope)) return std::nullopt;
    job->status = JobStatus::Complete;
    job->completed_at = now;
    job->result = result;
    RedisCommands body;
    redis_job_write_commands(store, body, *job, kRunningCode, document_of(*job));
    done = std::move(*job);
    return body;
  };
  if (!fenced_write(store, conn, job_id, decide)) return AttemptWrite::ClaimLost;
  if (done.unique_key) redis_release_unique_key(store, conn, done.namespace_, *done.unique_key, done.id);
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

}  // namespace tarvel
