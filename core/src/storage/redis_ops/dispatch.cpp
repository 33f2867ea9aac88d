/*
 * Implements the Redis dispatch operations by handing each call to the free functions of the
 * redis_ops files, together with the handle's store. The four dequeue forms all pass the same
 * mutable resume_ memory, so a dequeue through this handle reads on past a queue's window from
 * where an earlier dequeue of that queue stopped. The DispatchOrder argument is unnamed and never
 * read. The claim, release and clear methods open one connection themselves and give it to the
 * claim functions; the other methods pass only the store.
 */
#include "storage/redis_ops/dispatch.h"

#include "storage/redis_ops/claims.h"
#include "storage/redis_ops/completion.h"
#include "storage/redis_ops/dequeue.h"
#include "storage/redis_ops/job_control.h"
#include "storage/redis_ops/job_records.h"
#include "storage/redis_ops/listings.h"
#include "storage/redis_ops/rate_limits.h"

namespace tarvel {

// The queues are tried in the caller's order, and the first one that yields a taken job ends the
// call.
std::optional<Job> RedisDispatchOps::dequeue_next(const std::vector<std::string>& queues, int64_t now,
                                                  const NamespaceScope& scope, const DispatchOrder&) const {
  // Queue by queue; the first error ends the call, later queues untried.
  for (const std::string& queue : queues) {
    // Each queue's walk opens and closes its own connection, so queues after the one that yields
    // are never read.
    if (std::optional<Job> job = redis_dequeue_next(store_, queue, now, scope, &resume_)) return job;
  }
  // This is reached only when no queue had a takeable job, which includes an empty queue list.
  return std::nullopt;
}

std::vector<Job> RedisDispatchOps::dequeue_batch(const std::vector<std::string>& queues, int64_t now,
                                                 const NamespaceScope& scope, size_t limit,
                                                 const DispatchOrder&) const {
  // The limit is shared out inside redis_dequeue_batch, each queue being asked only for what is
  // still wanted. A limit of 0 or an empty queue list opens no connection.
  return redis_dequeue_batch(store_, queues, now, scope, limit, &resume_);
}

std::vector<ClaimedJob> RedisDispatchOps::dequeue_claim_batch(const std::vector<std::string>& queues, int64_t now,
                                                              const NamespaceScope& scope,
                                                              const DequeueLimit& limit, const DispatchOrder&,
                                                              std::string_view owner) const {
  // Only limit.asked reaches the Redis walk; no other field of DequeueLimit is read here.
  return redis_dequeue_claim_batch(store_, queues, now, scope, limit.asked, owner, &resume_);
}

std::optional<ClaimedJob> RedisDispatchOps::dequeue_claim_next(const std::vector<std::string>& queues, int64_t now,
                                                               const NamespaceScope& scope, const DispatchOrder&,
                                                               std::string_view owner) const {
  // There is no limit here: the first queue in order that yields a job gives it, already claimed
  // for owner.
  return redis_dequeue_claim_next(store_, queues, now, scope, owner, &resume_);
}

std::optional<int64_t> RedisDispatchOps::claim_execution(std::string_view job_id, std::string_view owner,
                                                         int64_t now) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_claim_execution(store_, conn, job_id, owner, now);
}

std::vector<std::optional<int64_t>> RedisDispatchOps::claim_executions(
    const std::vector<std::string>& job_ids, std::string_view owner, int64_t now) const {
  // An empty id list answers an empty vector without opening a connection.
  if (job_ids.empty()) return {};
  RedisConnection conn = open_redis_connection(store_);
  return redis_claim_executions(store_, conn, job_ids, owner, now);
}

void RedisDispatchOps::reschedule_job(std::string_view job_id, int64_t scheduled_at,
                                      const NamespaceScope& scope) const {
  redis_reschedule_job(store_, job_id, scheduled_at, scope);
}

void RedisDispatchOps::clear_execution_claim(std::string_view job_id, const NamespaceScope& scope) const {
  // Unless the scope is any, the claim is cleared only when the job is visible to that scope. A
  // missing job, or one of another namespace, returns without clearing anything.
  if (!scope.is_any() && !redis_get_job(store_, job_id, scope)) return;
  RedisConnection conn = open_redis_connection(store_);
  redis_clear_execution_claim(store_, conn, job_id);
}

bool RedisDispatchOps::release_attempt_claim(std::string_view job_id, std::string_view owner,
                                             int64_t epoch) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_release_attempt_claim(store_, conn, job_id, owner, epoch);
}

std::vector<std::string> RedisDispatchOps::put_back_attempts(const std::vector<AttemptPutBack>& attempts,
                                                             const NamespaceScope& scope, int64_t now) const {
  return redis_put_back_attempts(store_, attempts, scope, now);
}

int64_t RedisDispatchOps::count_running_by_task(std::string_view task_name, const NamespaceScope& scope) const {
  // The scope reaches the count only as its name().
  return redis_count_running_by_task(store_, task_name, scope.name());
}

bool RedisDispatchOps::take_rate_limit_token(std::string_view key, double max_tokens, double refill_rate,
                                             int64_t now) const {
  return redis_take_rate_limit_token(store_, key, max_tokens, refill_rate, now);
}

}  // namespace tarvel
