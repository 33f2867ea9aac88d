// StepStore: where a step session loads and commits its steps.
//
// Two implementations: the storage store (storage_step_store.h), for a
// process holding the job's execution claim, and the host's relay store,
// for a process that runs a job for an attached executor and sends every
// commit to the scheduler holding the claim.
//
// What a session relies on from every implementation:
//   - load_steps returns the committed steps in ascending seq, only those of
//     the namespace when one is given;
//   - each commit is atomic and checks the claim first: the job exists, runs
//     the session's attempt in its namespace, and its claim (when present) is
//     the session's owner's; otherwise ClaimLost;
//   - the same step at the same seq (same result / a sleep with a deadline)
//     answers already and writes nothing; a different step, a key used at
//     another seq, or a seq that is not the next free one is StepDivergence;
//     the limits, when the store checks them, fail with StepLimitExceeded;
//   - commit_sleep also releases the job (claim gone, Pending at the settled
//     deadline) in the same unit, and returns that deadline.
//
// A store is owned by one session and called under its lock, from whichever
// thread runs the session's operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "model/step_commit.h"

namespace tarvel {

class StepStore {
 public:
  virtual ~StepStore() = default;

  // Whether this store can hold durable steps at all.
  virtual bool implements_steps() const = 0;
  virtual std::vector<StepRecord> load_steps(std::string_view job_id,
                                             const std::optional<std::string>& job_namespace) = 0;
  // Returns `already`.
  virtual bool commit_run(const StepCommit& step, const StepLimits& limits,
                          const std::optional<std::string>& job_namespace) = 0;
  virtual SleepCommit commit_sleep(const StepCommit& step, int64_t wake_at, const StepLimits& limits,
                                   const std::optional<std::string>& job_namespace) = 0;
};

}  // namespace tarvel
