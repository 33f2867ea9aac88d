// The `task_metrics` table: one row per recorded attempt of a task.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

struct TaskMetricsTable : TableRef {
  constexpr TaskMetricsTable() : TableRef("task_metrics") {}
  static constexpr Column id{"task_metrics", "id", SqlType::Text, false};
  static constexpr Column task_name{"task_metrics", "task_name", SqlType::Text, false};
  static constexpr Column job_id{"task_metrics", "job_id", SqlType::Text, false};
  static constexpr Column wall_time_ns{"task_metrics", "wall_time_ns", SqlType::Int64, false};
  static constexpr Column memory_bytes{"task_metrics", "memory_bytes", SqlType::Int64, false};
  static constexpr Column succeeded{"task_metrics", "succeeded", SqlType::Bool, false};
  static constexpr Column recorded_at{"task_metrics", "recorded_at", SqlType::Int64, false};
  static constexpr Column namespace_{"task_metrics", "namespace", SqlType::Text, true};
  // Every column in declaration order: the whole row and the INSERT order.
  static constexpr std::array<Column, 8> all{id,           task_name, job_id,      wall_time_ns,
                                             memory_bytes, succeeded, recorded_at, namespace_};
};
inline constexpr TaskMetricsTable task_metrics;

}  // namespace tarvel::sql
