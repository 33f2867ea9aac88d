// The `job_steps` table and the statements over it used so far.
//
// One row per committed durable step of a job [id]; (job_id, seq) and
// (job_id, step_key) each occur at most once.
#pragma once

#include <array>
#include <string_view>

#include "storage/rows.h"
#include "storage/sql/column.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

struct JobStepsTable : TableRef {
  constexpr JobStepsTable() : TableRef("job_steps") {}
  static constexpr Column id{"job_steps", "id", SqlType::Text, false};
  static constexpr Column job_id{"job_steps", "job_id", SqlType::Text, false};
  static constexpr Column namespace_{"job_steps", "namespace", SqlType::Text, true};
  static constexpr Column step_key{"job_steps", "step_key", SqlType::Text, false};
  static constexpr Column seq{"job_steps", "seq", SqlType::Int32, false};
  static constexpr Column kind{"job_steps", "kind", SqlType::Text, false};
  static constexpr Column result{"job_steps", "result", SqlType::Bytes, true};
  static constexpr Column result_len{"job_steps", "result_len", SqlType::Int32, false};
  static constexpr Column wake_at{"job_steps", "wake_at", SqlType::Int64, true};
  static constexpr Column created_at{"job_steps", "created_at", SqlType::Int64, false};
  static constexpr std::array<Column, 10> all{id,     job_id, namespace_, step_key, seq,
                                              kind,   result, result_len, wake_at,  created_at};
};
inline constexpr JobStepsTable job_steps;

}  // namespace tarvel::sql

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
