#include "storage/redis_ops/observability.h"

#include "storage/redis_ops/job_history.h"

namespace tarvel {

std::vector<JobError> RedisObservabilityOps::get_job_errors(std::string_view job_id,
                                                            const NamespaceScope& scope) const {
  return redis_get_job_errors(store_, job_id, scope);
}

}  // namespace tarvel
