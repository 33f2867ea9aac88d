// The SQL stores' side of StepOps (storage/ops/steps.h), written once for
// SQLite and PostgreSQL: a job's recorded steps are `job_steps` rows, one
// per position (seq).
//
// Every commit runs in one write transaction that, in this order,
//   1. runs the claim check of claim_check.h in its step form
//      (sql_verify_attempt_claim: the job row locked, a missing
//      `execution_claims` row written for the caller);
//   2. reads the `job_steps` row at the step's seq and compares;
//   3. for a new step, reads the job's step count, its recorded result bytes
//      (run steps) and the seq of the step key, checks them, then inserts the
//      row (its namespace the job's, as the check read it).
// A sleep commit then, in the same transaction, deletes the job's
// `execution_claims` row and updates the `jobs` row from Running to Pending
// at the settled deadline; an update that changes no row throws claim_lost.
//
// Any failure rolls the whole transaction back, a claim row the check had
// written included. Commits for one job serialise on the job row (SQLite's
// write lock; FOR UPDATE on PostgreSQL).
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

// StepOps::load_job_steps: one SELECT ordered by seq, no transaction.
std::vector<StepRecord> sql_load_job_steps(const SqlStore& store, std::string_view job_id,
                                           const NamespaceScope& scope);

// StepOps::begin_job_step. A NULL stored result compares as empty. The
// step-bytes limit is checked before a connection is taken, the
// total-bytes limit against the sum the transaction read.
bool sql_begin_job_step(const SqlStore& store, const StepCommit& step, const AttemptClaim& claim,
                        const StepLimits& limits, const NamespaceScope& scope, int64_t now);

// StepOps::commit_job_step. A sleep row records no result, whatever the
// commit carries.
SleepCommit sql_commit_job_step(const SqlStore& store, const StepCommit& step, const AttemptClaim& claim,
                                const StepLimits& limits, int64_t wake_at, const NamespaceScope& scope,
                                int64_t now);

}  // namespace tarvel
