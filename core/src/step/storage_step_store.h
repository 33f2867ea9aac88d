// The step store over the job's own storage, for a process that holds the
// job's execution claim (a worker, or a prefork child it spawned). Every
// commit carries the claim's owner, the attempt and (when held) the claim's
// epoch, and storage checks them in the commit's transaction; its `now` is
// read on the store's clock (which must outlive it).
#pragma once

#include "common/clock.h"
#include "model/attempt_outcome.h"
#include "step/step_store.h"
#include "storage/storage.h"

namespace tarvel {

class StorageStepStore final : public StepStore {
 public:
  StorageStepStore(Storage storage, AttemptClaim claim, const Clock& clock = system_clock())
      : storage_(std::move(storage)), claim_(std::move(claim)), clock_(&clock) {}

  bool implements_steps() const override { return true; }
  std::vector<StepRecord> load_steps(std::string_view job_id,
                                     const std::optional<std::string>& job_namespace) override;
  bool commit_run(const StepCommit& step, const StepLimits& limits,
                  const std::optional<std::string>& job_namespace) override;
  SleepCommit commit_sleep(const StepCommit& step, int64_t wake_at, const StepLimits& limits,
                           const std::optional<std::string>& job_namespace) override;

 private:
  Storage storage_;
  AttemptClaim claim_;
  const Clock* clock_;
};

}  // namespace tarvel
