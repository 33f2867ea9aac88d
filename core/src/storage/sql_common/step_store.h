// The durable-step store of the SQL backends: a job's recorded steps, and
// the commits of run steps and durable sleeps under the attempt's claim.
//
// Every commit runs in one write transaction that, in this order,
//   1. runs the claim check of claim_check.h in its step form (the job row
//      locked, a missing claim row written for the caller), so only the
//      attempt holding the job records steps for it;
//   2. compares the step with the row already recorded at its position: the
//      same step (key, kind, and the same result or a sleep with a deadline)
//      is answered `already` and writes no row; anything else is a
//      divergence;
//   3. for a new step, checks that its key is unused, that its position is
//      the next free one (positions run 0, 1, 2, ... without holes) and the
//      limits in force (clamp_step_limits), then inserts the row.
// A sleep commit then hands the job back to the queue in the same
// transaction: its claim row is deleted and it goes from Running to Pending,
// due at the settled deadline (the recorded one on a replay).
//
// Any failure rolls the whole transaction back, a claim row the check had
// written included. Commits for one job serialise on the job row (SQLite's
// write lock; FOR UPDATE on PostgreSQL). A step row is never changed once
// written.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/namespace_scope.h"
#include "model/records.h"
#include "model/step_commit.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// The job's recorded steps in ascending seq; with a namespace, only the rows
// recorded under it. One statement, no transaction, no claim check.
std::vector<StepRecord> sql_load_job_steps(const SqlStore& store, std::string_view job_id,
                                           const NamespaceScope& scope);

// Records a run step's result. Returns `already`: the identical step was
// recorded before and nothing was written (a NULL stored result equals an
// empty or absent one). A result over the step-bytes limit is refused
// before a connection is taken. Throws QueueError: ClaimLost,
// StepDivergence, StepLimitExceeded, storage or pool errors.
bool sql_begin_job_step(const SqlStore& store, const StepCommit& step, const AttemptClaim& claim,
                        const StepLimits& limits, const NamespaceScope& scope, int64_t now);

// Records a durable sleep until `wake_at` and releases the job to that
// deadline (or to the recorded one, when the sleep was committed before).
// Throws as sql_begin_job_step.
SleepCommit sql_commit_job_step(const SqlStore& store, const StepCommit& step, const AttemptClaim& claim,
                                const StepLimits& limits, int64_t wake_at, const NamespaceScope& scope,
                                int64_t now);

}  // namespace tarvel
