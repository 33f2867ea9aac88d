// Statements over the `job_steps` table (its columns: storage/schema/).
//
// One row per committed durable step of a job [id]; (job_id, seq) and
// (job_id, step_key) each occur at most once.
#pragma once

#include <array>
#include <string_view>

#include "model/rows.h"
#include "storage/schema/job_steps_table.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// One committed step (or durable sleep):
// INSERT INTO "job_steps" ("id", "job_id", "namespace", "step_key", "seq",
//   "kind", "result", "result_len", "wake_at", "created_at")
//   VALUES ($1, ..., $10)
// An absent namespace, result or wake_at is DEFAULT on PostgreSQL and left
// out with its column on SQLite. A second row for the same (job_id, seq) or
// (job_id, step_key) fails on the table's unique indexes.
sql::Statement insert_job_steps(sql::Dialect d, const JobStepRow& row);

// DELETE FROM "job_steps" WHERE ("job_steps"."job_id" = $1)
sql::Statement delete_job_steps_by_job_id(sql::Dialect d, std::string_view job_id);

}  // namespace tarvel::statements
