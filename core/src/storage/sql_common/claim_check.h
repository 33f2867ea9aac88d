// The SQL stores' side of the claim and fence protocol
// (storage/ops/outcomes.h, "The claim and fence protocol"): the check that
// every fenced write of OutcomeOps and StepOps runs inside its own write
// transaction, and the result handler's fence query. What holds the attempt,
// and what a failed check means, is written out there; this file says how
// the two SQL stores keep it.
//
// The check is two reads:
//
//   1. SELECT status, retry_count, namespace FROM jobs WHERE id = $1 LIMIT $2
//      (1): the job row, judged for Running (1), retry_count equal to the
//      attempt, and the caller's namespace;
//   2. SELECT worker_id, epoch FROM execution_claims WHERE job_id = $1
//      LIMIT $2 (1): the claim row, if any, judged by worker_id against the
//      owner and by epoch (a NULL epoch on either side is judged by
//      worker_id alone).
//
// A missing claim row passes, as the protocol says. The step form
// (ClaimCheckMode::StepCommit) writes the missing row for the caller in its
// transaction (its owner, now, its epoch or NULL), so the row goes again
// when that transaction rolls back.
//
// Locking. Within the caller's transaction the job row cannot change between
// the check and the write: SQLite's BEGIN IMMEDIATE holds the write lock
// from the first read, and on PostgreSQL read 1 ends FOR UPDATE (Outcome and
// StepCommit), so a concurrent outcome for the same job waits and then finds
// it finished or on another attempt. The result handler's query (Probe)
// reads without a lock, outside any transaction.
//
// The two reads wait on nothing, so they travel together: one round trip on
// PostgreSQL, shared with the caller's own reads where it sends them too
// (read_checked_jobs).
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
  // The job's namespace as read 1 found it (held checks only).
  std::optional<std::string> job_namespace;
};

// The check's two reads, 1 and 2 above, for callers that send them
// together with reads of their own (query_each): the job row locked unless
// `lock` is false.
std::array<sql::Statement, 2> claim_check_reads(sql::Dialect d, std::string_view job_id, bool lock);

// What the two reads returned.
struct ClaimCheckRows {
  std::optional<statements::AttemptFenceRow> job;
  std::optional<ClaimOwnerRow> owner;

  // Takes a row of statement 0 (read 1 above) or statement 1 (read 2); the
  // first row counts.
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
// the one the outcome writes from. On SQLite, whose write lock the caller's
// transaction holds from its first read, `row_read(id)` stands for read 1:
// the check is judged on the row it returns (none: not held). `row_read`
// reads the job by id, at most narrowed to Running jobs of a namespace.
// `also` are reads of the caller's that go in the same round trip, after
// the jobs' own; their rows go to `also_rows` with the index of the read.
// With `rows_read` (the same rows, read by the id list), PostgreSQL reads
// the rows of several jobs with that one statement, after every check has
// locked its row.
std::vector<CheckedJobRead> read_checked_jobs(
    sql::SqlConnection& conn, std::span<const std::string_view> ids,
    const std::function<sql::Statement(std::string_view)>& row_read,
    std::span<const sql::Statement> also = {}, const sql::IndexedRowSink& also_rows = {},
    const std::function<sql::Statement(std::vector<std::string>)>& rows_read = {});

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
