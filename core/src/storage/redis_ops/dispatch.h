// The dispatch family on Redis: the dequeue in its four forms (dequeue.h;
// DispatchOrder is not read: Redis serves every queue oldest first),
// claiming and releasing execution claims (claims.h), the reschedule
// (job_control.h), the put-back of a stopping worker's jobs (completion.h),
// the running count of a task (listings.h) and the token buckets
// (rate_limits.h).
#pragma once

#include "storage/ops/families.h"
#include "storage/redis/store.h"
#include "storage/redis_ops/dequeue.h"

namespace tarvel {

class RedisDispatchOps : public DispatchOps {
 public:
  explicit RedisDispatchOps(RedisStore store) : store_(std::move(store)) {}

  std::optional<Job> dequeue_next(const std::vector<std::string>& queues, int64_t now,
                                  const NamespaceScope& scope, const DispatchOrder& order) const override;
  std::vector<Job> dequeue_batch(const std::vector<std::string>& queues, int64_t now,
                                 const NamespaceScope& scope, size_t limit,
                                 const DispatchOrder& order) const override;
  std::vector<ClaimedJob> dequeue_claim_batch(const std::vector<std::string>& queues, int64_t now,
                                              const NamespaceScope& scope, const DequeueLimit& limit,
                                              const DispatchOrder& order, std::string_view owner) const override;
  std::optional<ClaimedJob> dequeue_claim_next(const std::vector<std::string>& queues, int64_t now,
                                               const NamespaceScope& scope, const DispatchOrder& order,
                                               std::string_view owner) const override;
  std::optional<int64_t> claim_execution(std::string_view job_id, std::string_view owner,
                                         int64_t now) const override;
  std::vector<std::optional<int64_t>> claim_executions(const std::vector<std::string>& job_ids,
                                                       std::string_view owner, int64_t now) const override;
  void reschedule_job(std::string_view job_id, int64_t scheduled_at, const NamespaceScope& scope) const override;
  void clear_execution_claim(std::string_view job_id, const NamespaceScope& scope) const override;
  bool release_attempt_claim(std::string_view job_id, std::string_view owner, int64_t epoch) const override;
  // The put-back of a stopping worker's jobs (completion.h).
  std::vector<std::string> put_back_attempts(const std::vector<AttemptPutBack>& attempts,
                                             const NamespaceScope& scope, int64_t now) const override;
  // The running count of a task (listings.h).
  int64_t count_running_by_task(std::string_view task_name, const NamespaceScope& scope) const override;
  // Token buckets (rate_limits.h).
  bool take_rate_limit_token(std::string_view key, double max_tokens, double refill_rate,
                             int64_t now) const override;

 protected:
  const RedisStore& store() const { return store_; }

 private:
  RedisStore store_;
  // Where each queue's reads past its window stopped: this process's own
  // memory, shared by every dequeue through this handle.
  mutable RedisDequeueResume resume_;
};

}  // namespace tarvel
