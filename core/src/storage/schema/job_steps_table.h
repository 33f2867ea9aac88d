// The `job_steps` table: one row per recorded durable step of a job.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

// Three columns may be NULL: namespace, result and wake_at. result_len must always hold a value,
// even in a row whose result is NULL. `all` keeps the ten in declaration order.
struct JobStepsTable : TableRef {
  constexpr JobStepsTable() : TableRef("job_steps") {}
  static constexpr Column id{"job_steps", "id", SqlType::Text, false};
  static constexpr Column job_id{"job_steps", "job_id", SqlType::Text, false};
  // Named namespace_ because namespace is a C++ keyword.
  static constexpr Column namespace_{"job_steps", "namespace", SqlType::Text, true};
  static constexpr Column step_key{"job_steps", "step_key", SqlType::Text, false};
  static constexpr Column seq{"job_steps", "seq", SqlType::Int32, false};
  static constexpr Column kind{"job_steps", "kind", SqlType::Text, false};
  static constexpr Column result{"job_steps", "result", SqlType::Bytes, true};
  static constexpr Column result_len{"job_steps", "result_len", SqlType::Int32, false};
  static constexpr Column wake_at{"job_steps", "wake_at", SqlType::Int64, true};
  static constexpr Column created_at{"job_steps", "created_at", SqlType::Int64, false};
  static constexpr std::array<Column, 10> all{id,   job_id, namespace_, step_key, seq,
                                              kind, result, result_len, wake_at,  created_at};
};
// The shared instance used as the TableRef of job_steps statements.
inline constexpr JobStepsTable job_steps;

}  // namespace tarvel::sql
