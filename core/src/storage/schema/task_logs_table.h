// The `task_logs` table: log records a task wrote while it ran.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

struct TaskLogsTable : TableRef {
  constexpr TaskLogsTable() : TableRef("task_logs") {}
  static constexpr Column id{"task_logs", "id", SqlType::Text, false};
  static constexpr Column job_id{"task_logs", "job_id", SqlType::Text, false};
  static constexpr Column task_name{"task_logs", "task_name", SqlType::Text, false};
  static constexpr Column level{"task_logs", "level", SqlType::Text, false};
  static constexpr Column message{"task_logs", "message", SqlType::Text, false};
  static constexpr Column extra{"task_logs", "extra", SqlType::Text, true};
  static constexpr Column logged_at{"task_logs", "logged_at", SqlType::Int64, false};
  static constexpr Column namespace_{"task_logs", "namespace", SqlType::Text, true};
  // Every column in declaration order: the whole row and the INSERT order.
  static constexpr std::array<Column, 8> all{id,      job_id, task_name, level,
                                             message, extra,  logged_at, namespace_};
};
inline constexpr TaskLogsTable task_logs;

}  // namespace tarvel::sql
