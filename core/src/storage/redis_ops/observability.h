// The observability family on Redis: task metrics (their write is in
// job_history.h), a job's errors (job_history.h), task logs and the replay
// history.
//
// Task logs: log:<id> (a LogEntry document, model/log_entry_json.h) with its
// id in logs:all and logs:by_job:<job id>, both scored by logged_at. The
// replay history: replay:<id> (a ReplayHistoryEntry document) with its id
// appended to the list replay:by_original:<replayed job id>. Every record is
// written once, with a fresh id, by one plain pipeline (each command takes
// effect on its own), and never changed; key layout in
// storage/redis/key_space.h.
//
// Reads walk the index and load the documents it names: an id whose
// document is gone is skipped; a document that does not read fails the whole
// read with QueueError Json, also one a filter would have dropped. A
// namespace reads as NamespaceScope::admits: without one every record, with
// one exactly its records (those stored without one excluded). Time bounds
// are inclusive.
//
// The purges of metrics and logs take the records stamped at or before the
// cutoff, in batches of kPurgeBatchSize ids read from the all-index: each
// batch's documents are read, then one pipeline removes every document with
// its all-index entry and, when the document read, its per-task or per-job
// entry (an unreadable document keeps only that entry). The counts are the
// all-index's members at or before the cutoff: what a purge then removes
// while nothing else changes. Two purges at once may both count a record.
//
// Errors: the connection error ("Redis connection error: {}"), QueueError
// Redis for a failed command (a purge keeps the batches it ran), QueueError
// Json as above. Each call opens its own connection, apart from a query
// with limit 0, which answers at once.
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/bytes.h"
#include "model/namespace_scope.h"
#include "model/records.h"
#include "model/replay_history.h"
#include "storage/ops/observability.h"
#include "storage/redis/store.h"

namespace tarvel {

// The metrics recorded at or after `since` (of one task when given), newest
// first; equal times in ascending id order.
std::vector<TaskMetricRow> redis_get_metrics(const RedisStore& store, const std::optional<std::string>& task_name,
                                             int64_t since, const NamespaceScope& scope);
uint64_t redis_purge_metrics(const RedisStore& store, int64_t cutoff);
uint64_t redis_count_metrics_before(const RedisStore& store, int64_t cutoff);

void redis_record_replay_history(const RedisStore& store, std::string_view original_job_id,
                                 std::string_view replay_job_id, const std::optional<Bytes>& original_result,
                                 const std::optional<Bytes>& replay_result,
                                 const std::optional<std::string>& original_error,
                                 const std::optional<std::string>& replay_error, int64_t now);
// The replays of a job, newest first; equal times by id, newest first.
std::vector<ReplayHistoryEntry> redis_get_replay_history(const RedisStore& store, std::string_view job_id);

// One line: a new id, logged_at = now, the scope's namespace.
void redis_write_task_log(const RedisStore& store, std::string_view job_id, std::string_view task_name,
                          std::string_view level, std::string_view message, const std::optional<std::string>& extra,
                          const NamespaceScope& scope, int64_t now);
// A job's lines, oldest first; equal times in ascending id order.
std::vector<TaskLogRow> redis_get_task_logs(const RedisStore& store, std::string_view job_id,
                                            const NamespaceScope& scope);
// At most `limit` lines logged at or after `since` (every one for a negative
// limit), newest first, equal times in descending id order. Without a
// filter it reads `limit` ids of logs:all; with any (task, level, a
// namespace) it reads pages of kPurgeBatchSize ids by offset until `limit`
// lines passed, so a line written or purged meanwhile can shift a page and
// be returned twice or missed.
std::vector<TaskLogRow> redis_query_task_logs(const RedisStore& store, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, int64_t since,
                                              int64_t limit, const NamespaceScope& scope);
uint64_t redis_purge_task_logs(const RedisStore& store, int64_t cutoff);
uint64_t redis_count_task_logs_before(const RedisStore& store, int64_t cutoff);

class RedisObservabilityOps final : public ObservabilityOps {
 public:
  explicit RedisObservabilityOps(RedisStore store) : store_(std::move(store)) {}

  void write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                      std::string_view message, const std::optional<std::string>& extra,
                      const NamespaceScope& scope, int64_t now) const override;
  std::vector<TaskLogRow> get_task_logs(std::string_view job_id, const NamespaceScope& scope) const override;
  std::vector<TaskLogRow> query_task_logs(const std::optional<std::string>& task_name,
                                          const std::optional<std::string>& level, int64_t since, int64_t limit,
                                          const NamespaceScope& scope) const override;
  std::vector<TaskMetricRow> get_metrics(const std::optional<std::string>& task_name, int64_t since,
                                         const NamespaceScope& scope) const override;
  std::vector<JobError> get_job_errors(std::string_view job_id, const NamespaceScope& scope) const override;
  void record_replay_history(std::string_view original_job_id, std::string_view replay_job_id,
                             const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                             const std::optional<std::string>& original_error,
                             const std::optional<std::string>& replay_error, int64_t now) const override;
  std::vector<ReplayHistoryEntry> get_replay_history(std::string_view original_job_id) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
