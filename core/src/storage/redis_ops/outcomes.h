// The outcomes family on Redis: the fence query is built (claim_check.h);
// the fenced writes, the error and metric records and the breakers refuse
// until they are.
#pragma once

#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

class RedisOutcomeOps : public RefusingOutcomeOps {
 public:
  explicit RedisOutcomeOps(RedisStore store) : store_(std::move(store)) {}

  bool check_attempt_fence(std::string_view job_id, const AttemptClaim& claim,
                           const NamespaceScope& scope) const override;

 protected:
  const RedisStore& store() const { return store_; }

 private:
  RedisStore store_;
};

}  // namespace tarvel
