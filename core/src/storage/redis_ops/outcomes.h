// The outcomes family on Redis: the fence query (claim_check.h), and the
// fenced completion and retry of one job (completion.h) are built; the
// batch completion, the cancelled outcome, the dead-letter move, the error
// and metric records and the breakers refuse until they are.
#pragma once

#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

class RedisOutcomeOps : public RefusingOutcomeOps {
 public:
  explicit RedisOutcomeOps(RedisStore store) : store_(std::move(store)) {}

  AttemptWrite complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                            const AttemptClaim& claim, const NamespaceScope& scope,
                            int64_t now) const override;
  AttemptWrite retry_job(std::string_view job_id, int64_t retry_at, const AttemptClaim& claim,
                         const NamespaceScope& scope) const override;
  bool check_attempt_fence(std::string_view job_id, const AttemptClaim& claim,
                           const NamespaceScope& scope) const override;

 protected:
  const RedisStore& store() const { return store_; }

 private:
  RedisStore store_;
};

}  // namespace tarvel
