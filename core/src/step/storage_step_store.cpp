/*
 * Forwards each StepStore call to the storage operations. Commits carry the attempt's claim and a
 * now read from the store's clock at the moment of the call.
 */
#include "step/storage_step_store.h"

#include "storage/storage_ops.h"

namespace tarvel {

std::vector<StepRecord> StorageStepStore::load_steps(std::string_view job_id,
                                                     const std::optional<std::string>& job_namespace) {
  return storage_load_job_steps(storage_, job_id, job_namespace);
}

bool StorageStepStore::commit_run(const StepCommit& step, const StepLimits& limits,
                                  const std::optional<std::string>& job_namespace) {
  return storage_begin_job_step(storage_, step, claim_, limits, job_namespace, clock_->now_millis());
}

SleepCommit StorageStepStore::commit_sleep(const StepCommit& step, int64_t wake_at, const StepLimits& limits,
                                           const std::optional<std::string>& job_namespace) {
  // Unlike the run commit, this one hands the deadline to storage and returns what storage
  // settled.
  return storage_commit_job_step(storage_, step, claim_, limits, wake_at, job_namespace,
                                 clock_->now_millis());
}

}  // namespace tarvel
