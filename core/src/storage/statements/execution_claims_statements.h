// Statements over the `execution_claims` table (its columns: storage/schema/).
//
// At most one row per job [job_id]: the worker that claimed the job's
// current execution, when, and a random non-negative 63-bit epoch (NULL for
// claims older than the column).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/schema/execution_claims_table.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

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
sql::Statement insert_execution_claims(sql::Dialect d, std::string_view job_id,
                                       std::string_view worker_id, int64_t claimed_at,
                                       std::optional<int64_t> epoch);

// DELETE FROM "execution_claims" WHERE ("execution_claims"."job_id" = $1)
sql::Statement delete_execution_claims_by_job_id(sql::Dialect d, std::string_view job_id);

}  // namespace tarvel::statements
