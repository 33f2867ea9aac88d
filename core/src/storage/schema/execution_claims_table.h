// The `execution_claims` table: which worker holds the run of a job.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

// Of the four columns only epoch may be NULL. `all` lists them in declaration order for whole-row
// selects and INSERT column lists.
struct ExecutionClaimsTable : TableRef {
  constexpr ExecutionClaimsTable() : TableRef("execution_claims") {}
  static constexpr Column job_id{"execution_claims", "job_id", SqlType::Text, false};
  static constexpr Column worker_id{"execution_claims", "worker_id", SqlType::Text, false};
  static constexpr Column claimed_at{"execution_claims", "claimed_at", SqlType::Int64, false};
  static constexpr Column epoch{"execution_claims", "epoch", SqlType::Int64, true};
  static constexpr std::array<Column, 4> all{job_id, worker_id, claimed_at, epoch};
};
// The shared instance used as the TableRef of execution_claims statements.
inline constexpr ExecutionClaimsTable execution_claims;

}  // namespace tarvel::sql
