// The five history tables retention works on, and one shape for what
// retention keeps per table: a window, a cutoff or a row count. The table
// order is fixed: archived_jobs, dead_letter, task_logs, task_metrics,
// job_errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/checked.h"

namespace tarvel {

enum class HistoryTable : uint8_t { ArchivedJobs, DeadLetter, TaskLogs, TaskMetrics, JobErrors };

inline constexpr std::array<HistoryTable, 5> kHistoryTables = {
    HistoryTable::ArchivedJobs, HistoryTable::DeadLetter, HistoryTable::TaskLogs, HistoryTable::TaskMetrics,
    HistoryTable::JobErrors};

// The table's name as the host and the documents write it.
constexpr std::string_view history_table_name(HistoryTable table) noexcept {
  switch (table) {
    case HistoryTable::ArchivedJobs:
      return "archived_jobs";
    case HistoryTable::DeadLetter:
      return "dead_letter";
    case HistoryTable::TaskLogs:
      return "task_logs";
    case HistoryTable::TaskMetrics:
      return "task_metrics";
    case HistoryTable::JobErrors:
      return "job_errors";
  }
  return "job_errors";
}

// The table of that name, or none.
constexpr std::optional<HistoryTable> history_table_named(std::string_view name) noexcept {
  for (HistoryTable table : kHistoryTables) {
    if (history_table_name(table) == name) return table;
  }
  return std::nullopt;
}

// One value per history table, by name or by key.
template <class T>
struct PerHistoryTable {
  T archived_jobs{};
  T dead_letter{};
  T task_logs{};
  T task_metrics{};
  T job_errors{};

  constexpr T& operator[](HistoryTable table) noexcept {
    return const_cast<T&>(static_cast<const PerHistoryTable&>(*this)[table]);
  }
  constexpr const T& operator[](HistoryTable table) const noexcept {
    switch (table) {
      case HistoryTable::ArchivedJobs:
        return archived_jobs;
      case HistoryTable::DeadLetter:
        return dead_letter;
      case HistoryTable::TaskLogs:
        return task_logs;
      case HistoryTable::TaskMetrics:
        return task_metrics;
      case HistoryTable::JobErrors:
        return job_errors;
    }
    return job_errors;
  }

  bool operator==(const PerHistoryTable&) const = default;
};

// Retention windows in milliseconds: a table whose window is absent (or
// negative, in a configuration as given) keeps its history.
using RetentionWindows = PerHistoryTable<std::optional<int64_t>>;

// What a retention preview asks of a store: the cutoff (Unix milliseconds)
// of each window that is on; a table whose window is off has none. Archived
// jobs and dead letters with a time-to-live of their own are judged against
// the reference time instead, window or not.
using RetentionCutoffs = PerHistoryTable<std::optional<int64_t>>;

// The rows a retention purge would delete at the reference time, per table.
using RetentionCounts = PerHistoryTable<uint64_t>;

// Every table's count, added (saturating).
inline uint64_t retention_total(const RetentionCounts& counts) noexcept {
  uint64_t sum = 0;
  for (HistoryTable table : kHistoryTables) sum = saturating_add(sum, counts[table]);
  return sum;
}

}  // namespace tarvel
