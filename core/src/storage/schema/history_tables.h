// The two history tables of a job as the query layer sees them, each column
// with the SQL type it is bound and read with, in declaration order:
//
//   job_errors      one row per failed attempt of a job
//   replay_history  one row per replay: the original job, its copy, and what
//                   each produced
//
// `all` is each table's whole-row select list and INSERT column order.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

struct JobErrorsTable : TableRef {
  constexpr JobErrorsTable() : TableRef("job_errors") {}
  static constexpr Column id{"job_errors", "id", SqlType::Text, false};
  static constexpr Column job_id{"job_errors", "job_id", SqlType::Text, false};
  static constexpr Column attempt{"job_errors", "attempt", SqlType::Int32, false};
  static constexpr Column error{"job_errors", "error", SqlType::Text, false};
  static constexpr Column failed_at{"job_errors", "failed_at", SqlType::Int64, false};
  static constexpr std::array<Column, 5> all{id, job_id, attempt, error, failed_at};
};
inline constexpr JobErrorsTable job_errors;

struct ReplayHistoryTable : TableRef {
  constexpr ReplayHistoryTable() : TableRef("replay_history") {}
  static constexpr Column id{"replay_history", "id", SqlType::Text, false};
  static constexpr Column original_job_id{"replay_history", "original_job_id", SqlType::Text, false};
  static constexpr Column replay_job_id{"replay_history", "replay_job_id", SqlType::Text, false};
  static constexpr Column replayed_at{"replay_history", "replayed_at", SqlType::Int64, false};
  static constexpr Column original_result{"replay_history", "original_result", SqlType::Bytes, true};
  static constexpr Column replay_result{"replay_history", "replay_result", SqlType::Bytes, true};
  static constexpr Column original_error{"replay_history", "original_error", SqlType::Text, true};
  static constexpr Column replay_error{"replay_history", "replay_error", SqlType::Text, true};
  static constexpr std::array<Column, 8> all{id,
                                             original_job_id,
                                             replay_job_id,
                                             replayed_at,
                                             original_result,
                                             replay_result,
                                             original_error,
                                             replay_error};
};
inline constexpr ReplayHistoryTable replay_history;

}  // namespace tarvel::sql
