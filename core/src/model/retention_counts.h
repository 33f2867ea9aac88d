// What a retention preview asks of a store and what it answers: one optional
// cutoff and one row count per history table, in the fixed table order
// archived_jobs, dead_letter, task_logs, task_metrics, job_errors.
#pragma once

#include <cstdint>
#include <optional>

#include "common/checked.h"

namespace tarvel {

// The cutoff (Unix milliseconds) of each window that is on; a table whose
// window is off has none. Archived jobs and dead letters with a time-to-live
// of their own are judged against the reference time instead, window or not.
struct RetentionCutoffs {
  std::optional<int64_t> archived_jobs;
  std::optional<int64_t> dead_letter;
  std::optional<int64_t> task_logs;
  std::optional<int64_t> task_metrics;
  std::optional<int64_t> job_errors;

  bool operator==(const RetentionCutoffs&) const = default;
};

// The rows a retention purge would delete at the reference time, per table.
struct RetentionCounts {
  uint64_t archived_jobs = 0;
  uint64_t dead_letter = 0;
  uint64_t task_logs = 0;
  uint64_t task_metrics = 0;
  uint64_t job_errors = 0;

  uint64_t total() const noexcept {
    uint64_t sum = 0;
    for (uint64_t n : {archived_jobs, dead_letter, task_logs, task_metrics, job_errors}) {
      sum = saturating_add(sum, n);
    }
    return sum;
  }

  bool operator==(const RetentionCounts&) const = default;
};

}  // namespace tarvel
