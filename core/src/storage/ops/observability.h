// ObservabilityOps: what the system records about jobs beside the jobs
// themselves, read back by the host: the lines running tasks log, the task
// metrics the result handler records (written by OutcomeOps), the errors of
// a job's failed attempts (written by OutcomeOps::record_job_error) and the
// replay history.
//
// Namespaces. A line or metric is stored with the writer's namespace
// (absent without one). A reader with a namespace sees only records of that
// namespace; a reader without one sees records of every namespace, those
// without one included.
//
// Orders: a job's lines oldest first; the filtered lines and the metrics
// newest first (records of one instant in no particular order); a job's
// errors oldest attempt first; replays newest first (ties by id, newest
// first). `since` is inclusive. Bounds come from the caller as given.
// Errors and edges outlive the job's archive move.
//
// Errors, as QueueError: the store's failures (pool, storage, redis).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/bytes.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/records.h"
#include "model/replay_history.h"

namespace tarvel {

class ObservabilityOps {
 public:
  virtual ~ObservabilityOps() = default;

  // One line: a new id, logged_at = now, the scope's namespace.
  virtual void write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                              std::string_view message, const std::optional<std::string>& extra,
                              const NamespaceScope& scope, int64_t now) const = 0;

  virtual std::vector<TaskLogRow> get_task_logs(std::string_view job_id,
                                                const NamespaceScope& scope) const = 0;

  // At most `limit` (not negative) lines logged at or after `since`, each
  // filter only when given.
  virtual std::vector<TaskLogRow> query_task_logs(const std::optional<std::string>& task_name,
                                                  const std::optional<std::string>& level, int64_t since,
                                                  int64_t limit, const NamespaceScope& scope) const = 0;

  virtual std::vector<TaskMetricRow> get_metrics(const std::optional<std::string>& task_name, int64_t since,
                                                 const NamespaceScope& scope) const = 0;

  // A job's failed attempts. With a namespace, a job (live or archived) of
  // another namespace, or no job at all, gives the empty list.
  virtual std::vector<JobError> get_job_errors(std::string_view job_id,
                                               const NamespaceScope& scope) const = 0;

  // Records one replay of `original_job_id` as the job `replay_job_id`,
  // with a new id and replayed_at = now; an absent result or error is not
  // written.
  virtual void record_replay_history(std::string_view original_job_id, std::string_view replay_job_id,
                                     const std::optional<Bytes>& original_result,
                                     const std::optional<Bytes>& replay_result,
                                     const std::optional<std::string>& original_error,
                                     const std::optional<std::string>& replay_error, int64_t now) const = 0;

  // The replays of a job; empty when it has none.
  virtual std::vector<ReplayHistoryEntry> get_replay_history(std::string_view original_job_id) const = 0;
};

}  // namespace tarvel
