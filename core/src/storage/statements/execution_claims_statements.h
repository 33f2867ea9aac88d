// Statements over the `execution_claims` table (its columns: storage/schema/).
//
// At most one row per job [job_id]: the worker that claimed the job's
// current execution, when, and a random non-negative 63-bit epoch (NULL for
// claims older than the column).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/batch.h"
#include "model/records.h"
#include "storage/schema/execution_claims_table.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

// ClaimOwnerRow (model/records.h) is read as (worker_id, epoch).
template <>
struct RowLayout<ClaimOwnerRow> {
  static constexpr auto columns() { return std::tuple{&ClaimOwnerRow::worker_id, &ClaimOwnerRow::epoch}; }
};

}  // namespace tarvel::sql

namespace tarvel::statements {

// One claim a batch insert made: the job and the epoch it was claimed under.
struct ClaimedEpochRow {
  std::string job_id;
  int64_t epoch = 0;

  bool operator==(const ClaimedEpochRow&) const = default;
  static constexpr auto columns() { return std::tuple{&ClaimedEpochRow::job_id, &ClaimedEpochRow::epoch}; }
};

// The claimed ones among a few job ids:
// SELECT "execution_claims"."job_id" FROM "execution_claims"
//   WHERE ("execution_claims"."job_id" = ANY($1))
// (SQLite: IN (?, ...), one bind per id). Rows: one text each.
sql::Statement select_execution_claims_job_ids(sql::Dialect d, std::vector<std::string> job_ids);

// The plain claim of one job, without a conflict clause:
// INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at",
//   "epoch") VALUES ($1, $2, $3, $4)
// An absent epoch is DEFAULT on PostgreSQL and left out with its column on
// SQLite (NULL either way). A job that already has a claim makes the insert
// fail with a unique-constraint violation, which the caller tells apart.
sql::Statement insert_execution_claims(sql::Dialect d, std::string_view job_id, std::string_view worker_id,
                                       int64_t claimed_at, std::optional<int64_t> epoch);

// The claim of one job by a dispatch, insert-if-absent:
//   PostgreSQL  INSERT INTO "execution_claims" ("job_id", "worker_id",
//               "claimed_at", "epoch") VALUES ($1, $2, $3, $4)
//               ON CONFLICT ("job_id") DO NOTHING
//               (one row written: claimed; none: another claim holds the job)
//   SQLite      the plain insert above, whose unique violation the caller
//               reads as "another claim holds the job"
sql::Statement insert_execution_claims_if_absent(sql::Dialect d, std::string_view job_id,
                                                 std::string_view worker_id, int64_t claimed_at,
                                                 int64_t epoch);

// Most claim rows one batch statement writes (four binds each).
inline constexpr size_t kClaimBatchChunk = 5000;

// Batches of at most this many rows (a dispatch's take) are cacheable: one
// text per row count, so a connection prepares each count once and keeps
// at most this many of them. Larger ones are prepared for one execution.
inline constexpr size_t kClaimBatchCachedRows = 32;

// The claims of a batch of jobs in one statement, PostgreSQL only (callers
// keep to kClaimBatchChunk rows):
// INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at",
//   "epoch") VALUES ($1, $2, $3, $4), ($5, ...) ... ON CONFLICT ("job_id")
//   DO NOTHING RETURNING "execution_claims"."job_id", "execution_claims"."epoch"
// Read as ClaimedEpochRow: one row per claim written; a job that already
// had a claim returns none. Its text grows with the batch: cacheable up to
// kClaimBatchCachedRows rows, never beyond.
sql::Statement insert_execution_claims_batch(sql::Dialect d, std::span<const ExecutionClaimRow> rows);

// The owner and epoch of a job's claim:
// SELECT "execution_claims"."worker_id", "execution_claims"."epoch"
//   FROM "execution_claims" WHERE ("execution_claims"."job_id" = $1)
//   LIMIT $2 (1). Read as ClaimOwnerRow.
sql::Statement select_execution_claims_owner(sql::Dialect d, std::string_view job_id);

// DELETE FROM "execution_claims" WHERE ("execution_claims"."job_id" = $1)
sql::Statement delete_execution_claims_by_job_id(sql::Dialect d, std::string_view job_id);

// The release of one attempt's own claim, when it is still the stored one:
// DELETE FROM "execution_claims" WHERE ("execution_claims"."job_id" = $1)
//   AND ("execution_claims"."worker_id" = $2) AND ("execution_claims"."epoch" = $3)
sql::Statement delete_execution_claims_by_job_owner_epoch(sql::Dialect d, std::string_view job_id,
                                                          std::string_view worker_id, int64_t epoch);

// The sweep of stale claims, strictly older than the cut-off, sparing the
// claim of a job still Running (a job running longer than the cut-off keeps
// its fence and its orphan protection):
// DELETE FROM "execution_claims" WHERE ("execution_claims"."claimed_at" <
//   $1) AND NOT EXISTS (SELECT 1 FROM "jobs" WHERE ("jobs"."id" =
//   "execution_claims"."job_id") AND ("jobs"."status" = 1))
// (SQLite: backticks and ?; the status is a constant of the text).
sql::Statement delete_execution_claims_claimed_before(sql::Dialect d, int64_t cutoff);

// The take-over of a timed-out job's claim, whoever holds it, while the
// claim is still one taken no later than `claimed_by` (the job's deadline):
// a take-over stamps claimed_at with a now past the deadline, so of several
// schedulers taking over one job exactly one changes the row:
// UPDATE "execution_claims" SET "worker_id" = $1, "claimed_at" = $2,
//   "epoch" = $3 WHERE (("execution_claims"."job_id" = $4) AND
//   ("execution_claims"."claimed_at" <= $5))
sql::Statement update_execution_claims_take_over(sql::Dialect d, std::string_view job_id,
                                                 std::string_view new_owner, int64_t now, int64_t epoch,
                                                 int64_t claimed_by);

// A claim and its holder.
struct ClaimHolderRow {
  std::string job_id;
  std::string worker_id;

  bool operator==(const ClaimHolderRow&) const = default;
  static constexpr auto columns() { return std::tuple{&ClaimHolderRow::job_id, &ClaimHolderRow::worker_id}; }
};

// The claims held by none of the given owners:
// SELECT "execution_claims"."job_id", "execution_claims"."worker_id" FROM
//   "execution_claims" WHERE  NOT (("execution_claims"."worker_id" =
//   ANY($1)))
// (SQLite: NOT ((`worker_id` IN (?, ...))), one bind per owner).
sql::Statement select_execution_claims_held_by_others(sql::Dialect d, std::vector<std::string> owners);

// The move of a claim from an owner that died, a compare-and-set on the
// previous owner; the epoch is replaced, so results of the old one no
// longer match:
// UPDATE "execution_claims" SET "worker_id" = $1, "claimed_at" = $2,
//   "epoch" = $3 WHERE (("execution_claims"."job_id" = $4) AND
//   ("execution_claims"."worker_id" = $5))
sql::Statement update_execution_claims_reclaim(sql::Dialect d, std::string_view job_id,
                                               std::string_view previous_owner, std::string_view new_owner,
                                               int64_t now, int64_t epoch);

}  // namespace tarvel::statements
