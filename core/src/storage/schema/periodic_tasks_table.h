// The `periodic_tasks` table: one cron schedule per name [name]; args and
// kwargs are the host's serialized call arguments, next_run and last_run
// Unix milliseconds, timezone an IANA name (NULL: UTC).
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

struct PeriodicTasksTable : TableRef {
  constexpr PeriodicTasksTable() : TableRef("periodic_tasks") {}
  static constexpr Column name{"periodic_tasks", "name", SqlType::Text, false};
  static constexpr Column task_name{"periodic_tasks", "task_name", SqlType::Text, false};
  static constexpr Column cron_expr{"periodic_tasks", "cron_expr", SqlType::Text, false};
  static constexpr Column args{"periodic_tasks", "args", SqlType::Bytes, true};
  static constexpr Column kwargs{"periodic_tasks", "kwargs", SqlType::Bytes, true};
  static constexpr Column queue{"periodic_tasks", "queue", SqlType::Text, false};
  static constexpr Column enabled{"periodic_tasks", "enabled", SqlType::Bool, false};
  static constexpr Column last_run{"periodic_tasks", "last_run", SqlType::Int64, true};
  static constexpr Column next_run{"periodic_tasks", "next_run", SqlType::Int64, false};
  static constexpr Column timezone{"periodic_tasks", "timezone", SqlType::Text, true};
  // Every column in declaration order: the whole row and the INSERT order.
  static constexpr std::array<Column, 10> all{name,  task_name, cron_expr, args,     kwargs,
                                              queue, enabled,   last_run,  next_run, timezone};
};
inline constexpr PeriodicTasksTable periodic_tasks;

}  // namespace tarvel::sql
