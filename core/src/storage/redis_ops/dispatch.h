// The dispatch family on Redis: claiming and releasing execution claims
// are built (claims.h); the rest refuses until it is.
#pragma once

#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

class RedisDispatchOps : public RefusingDispatchOps {
 public:
  explicit RedisDispatchOps(RedisStore store) : store_(std::move(store)) {}

  std::optional<int64_t> claim_execution(std::string_view job_id, std::string_view owner,
                                         int64_t now) const override;
  std::vector<std::optional<int64_t>> claim_executions(const std::vector<std::string>& job_ids,
                                                       std::string_view owner, int64_t now) const override;
  bool release_attempt_claim(std::string_view job_id, std::string_view owner, int64_t epoch) const override;

 protected:
  const RedisStore& store() const { return store_; }

 private:
  RedisStore store_;
};

}  // namespace tarvel
