// The attempt fence of the SQL stores: whether a caller still holds the
// attempt of a job it speaks for.
//
// The protocol
// ============
//
// A dispatch marks a job Running and writes its execution claim: the owner
// (worker_id), claimed_at and a random epoch drawn afresh for every claim
// (dispatch.h writes the claim and lease protocol out whole). The job's
// retry_count at that moment numbers the attempt. Whoever reports on the
// attempt later (the result handler with a result, a running task
// committing a durable step) carries the three as an AttemptClaim
// (model/attempt_outcome.h).
//
// The caller holds the attempt when, in this order:
//
//   1. SELECT status, retry_count, namespace FROM jobs WHERE id = $1 LIMIT $2
//      (1) finds the job, Running (1), with retry_count equal to the
//      attempt, and, when the caller names a namespace, of exactly that
//      namespace (a job without one never matches a named caller);
//   2. SELECT worker_id, epoch FROM execution_claims WHERE job_id = $1
//      LIMIT $2 (1) finds no claim, or one whose worker_id equals the
//      owner byte for byte and whose epoch equals the caller's when both
//      have one (a NULL epoch on either side is judged by the owner alone).
//
// A claim row that is missing while the job runs the attempt is accepted: a
// dispatch marks the job Running before it writes the claim. The step
// stores' form writes the missing row for the caller (its owner, now, its
// epoch or NULL) so that a later attempt's commits meet a claim that is not
// theirs.
//
// Invariant: an outcome (complete, retry, cancelled, dead-letter) is written
// only in the transaction that ran the check and found the attempt held, so
// a late, duplicate or racing result for an attempt that was finished,
// retried or claimed again writes nothing. Within that transaction the job
// row cannot change underneath: SQLite's BEGIN IMMEDIATE holds the write
// lock from the first read, and on PostgreSQL step 1 reads the row FOR
// UPDATE, so a concurrent outcome for the same job waits and then finds it
// finished or on another attempt.
//
// The two reads wait on nothing, so they travel together: one round trip on
// PostgreSQL, shared with the caller's own reads where it sends them too.
//
// Thread safety: the check runs on the caller's connection, on the caller's
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/sql/connection.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

enum class ClaimCheckMode : uint8_t {
  // A read on its own (the result handler's fence query): no row lock, a
  // missing claim accepted, nothing written.
  Probe,
  // Inside an outcome's write transaction: the job row locked on PostgreSQL
  // (FOR UPDATE) until the transaction ends, a missing claim accepted,
  // nothing written.
  Outcome,
  // Inside a step commit: the job row locked as for an outcome, and a
  // missing claim written for the caller.
  StepCommit,
};

struct ClaimCheck {
  bool held = false;
  // The job's namespace as step 1 read it (held checks only).
  std::optional<std::string> job_namespace;
};

// The check's two reads, steps 1 and 2 above, for callers that send them
// together with reads of their own (query_each): the job row locked unless
// `lock` is false.
std::array<sql::Statement, 2> claim_check_reads(sql::Dialect d, std::string_view job_id, bool lock);

// What the two reads returned.
struct ClaimCheckRows {
  std::optional<statements::AttemptFenceRow> job;
  std::optional<ClaimOwnerRow> owner;

  // Takes a row of read 0 (step 1) or read 1 (step 2); the first row counts.
  void take(size_t read, const sql::RowView& row);
};

// The check's verdict on those rows (nothing is written).
ClaimCheck judge_claim_check(const ClaimCheckRows& rows, const AttemptClaim& claim,
                             const NamespaceScope& scope);

// What an outcome reads of one job: the check's rows and the job row it
// writes from.
struct CheckedJobRead {
  ClaimCheckRows check;
  std::optional<Job> row;
};

// For each job, the check's two reads (the job row locked) and then
// `row_read(id)`, the reads of every job sent together: one round trip on
// PostgreSQL. Since the check locks the row first, the row read after it is
// the one the outcome writes from.
std::vector<CheckedJobRead> read_checked_jobs(
    sql::SqlConnection& conn, std::span<const std::string_view> ids,
    const std::function<sql::Statement(std::string_view)>& row_read);

// Runs the check on `conn` (inside the caller's transaction, if any). `now`
// stamps a re-created claim (StepCommit only). A failed statement throws the
// storage error; a check that fails is a value, never an exception.
ClaimCheck sql_check_execution_claim(sql::SqlConnection& conn, std::string_view job_id,
                                     const AttemptClaim& claim, const NamespaceScope& scope,
                                     ClaimCheckMode mode, int64_t now);

// The step stores' form: StepCommit, and a check that fails throws
// QueueError::claim_lost(job_id) ("execution claim lost for job {}"), the
// text the host's step errors carry. Returns the job's namespace.
std::optional<std::string> sql_verify_attempt_claim(sql::SqlConnection& conn, std::string_view job_id,
                                                    const AttemptClaim& claim, const NamespaceScope& scope,
                                                    int64_t now);

}  // namespace tarvel
