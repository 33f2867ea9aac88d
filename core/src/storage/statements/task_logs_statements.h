// The `task_logs` table and the statements over it built so far.
//
// One row per log line a task wrote [id]: its job and task, the level text,
// the message, an optional extra text (JSON written by the host), and when
// it was logged (Unix milliseconds). namespace NULL is the unnamed namespace.
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "storage/sql/column.h"
#include "storage/sql/statement.h"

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

namespace tarvel::statements {

// One task_logs row, field for field in column order; also the row type of
// a whole-row read.
struct TaskLogRow {
  std::string id;
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
  int64_t logged_at = 0;
  std::optional<std::string> namespace_;

  bool operator==(const TaskLogRow&) const = default;
  static constexpr auto columns() {
    using R = TaskLogRow;
    return std::tuple{&R::id,    &R::job_id,    &R::task_name, &R::level,
                      &R::message, &R::extra, &R::logged_at, &R::namespace_};
  }
};

// One log line:
// INSERT INTO "task_logs" ("id", "job_id", "task_name", "level", "message",
//   "extra", "logged_at", "namespace") VALUES ($1, ..., $8)
// An absent extra or namespace is DEFAULT on PostgreSQL and left out with
// its column on SQLite; the level is always bound (the column's default
// "info" is never relied on).
sql::Statement insert_task_logs(sql::Dialect d, const TaskLogRow& row);

}  // namespace tarvel::statements
