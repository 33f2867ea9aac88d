// StepOps: a job's durable steps: loading what a job recorded, and the
// commits of run steps and durable sleeps under the attempt's claim.
//
// Every commit is one atomic unit that, in this order,
//   1. runs the fence of storage/ops/outcomes.h in its step form (the job
//      cannot change until the unit ends, and a missing claim is written
//      for the caller), so only the attempt holding the job records steps
//      for it; a failed check throws claim_lost(job_id), "execution claim
//      lost for job {}";
//   2. compares the step with the one already recorded at its position:
//      the same step (key, kind, and the same result or a sleep with a
//      deadline) is answered `already` and writes nothing; anything else is
//      a divergence (step_divergence);
//   3. for a new step, checks that its key is unused, that its position is
//      the next free one (positions run 0, 1, 2, ... without holes) and the
//      limits in force (clamp_step_limits; step_limit_exceeded), then
//      records it.
// A sleep commit then hands the job back to the queue in the same unit:
// its claim is removed and it goes from Running to Pending, due at the
// settled deadline (the recorded one on a replay).
//
// Any failure leaves nothing behind, a claim the check wrote included
// (except on Redis, whose commit scripts cannot roll back: there the claim
// the check wrote for the caller stays). Commits for one job serialise. A
// recorded step never changes.
//
// Errors, as QueueError: claim_lost, step_divergence, step_limit_exceeded,
// and the store's failures (pool, storage, redis).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/namespace_scope.h"
#include "model/records.h"
#include "model/step_commit.h"

namespace tarvel {

class StepOps {
 public:
  virtual ~StepOps() = default;

  // The job's recorded steps in ascending seq; with a namespace, only those
  // recorded under it. No claim check.
  virtual std::vector<StepRecord> load_job_steps(std::string_view job_id,
                                                 const NamespaceScope& scope) const = 0;

  // Records a run step's result. Returns `already`: the identical step was
  // recorded before and nothing was written (on the SQL stores an absent
  // stored result equals an empty or absent one; Redis compares the stored
  // step document as it is). A result over the step-bytes limit is refused
  // before the store is touched.
  virtual bool begin_job_step(const StepCommit& step, const AttemptClaim& claim, const StepLimits& limits,
                              const NamespaceScope& scope, int64_t now) const = 0;

  // Records a durable sleep until `wake_at` (no result, whatever the commit
  // carries) and releases the job to that deadline (or to the recorded
  // one, when the sleep was committed before).
  virtual SleepCommit commit_job_step(const StepCommit& step, const AttemptClaim& claim,
                                      const StepLimits& limits, int64_t wake_at, const NamespaceScope& scope,
                                      int64_t now) const = 0;
};

}  // namespace tarvel
