// The observability family on Redis: a job's errors (job_history.h) are
// built; task logs, metric reads and the replay history refuse until they
// are.
#pragma once

#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

class RedisObservabilityOps final : public RefusingObservabilityOps {
 public:
  explicit RedisObservabilityOps(RedisStore store) : store_(std::move(store)) {}

  std::vector<JobError> get_job_errors(std::string_view job_id, const NamespaceScope& scope) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
