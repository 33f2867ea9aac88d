// The SQL stores' side of PurgeOps (storage/ops/purges.h): batched purges
// of the history tables, shared by the two SQL stores.
//
// A batch selects at most kPurgeBatchSize ids of expired rows (no ORDER BY)
// and deletes them in the same short write transaction, on a pooled
// connection of its own. Between batches a sweep holds no connection,
// transaction or lock. When two sweeps over one table pick the same ids, the
// later DELETE reports fewer rows than it selected, and that sweep ends.
//
// Only the batch frame differs between the stores: BEGIN IMMEDIATE (SQLite,
// the write lock for the whole batch) against BEGIN (PostgreSQL), and id
// lists bound as one array (= ANY) against chunked IN lists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "model/history_tables.h"
#include "storage/ops/purges.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

inline constexpr std::string_view kPurgeLogTarget = "tarvel_core::storage::sql_common::purge";

// What one batch selects (all comparisons strict: a row stamped exactly at
// the bound instant stays) and how it deletes.
enum class PurgeKind : uint8_t {
  Dead,             // dead_letter: failed_at < cutoff, whatever its own TTL
  DeadWindow,       // dead_letter without result_ttl_ms: failed_at < cutoff
  DeadOwnTtl,       // dead_letter with result_ttl_ms: failed_at + ttl < now
  JobErrors,        // job_errors: failed_at < cutoff
  Metrics,          // task_metrics: recorded_at < cutoff
  TaskLogs,         // task_logs: logged_at < cutoff
  Completed,        // archived_jobs of status Complete: completed_at < cutoff, history included
  CompletedWindow,  // archived_jobs without result_ttl_ms: completed_at < cutoff
  CompletedOwnTtl,  // archived_jobs with result_ttl_ms and completed_at: completed_at + ttl < now
};

// One batch of `kind` bound to `instant` (the cutoff, or now for the own-TTL
// kinds), in its own write transaction; returns the rows its final DELETE
// removed (for archived jobs: archived_jobs rows; their edges and replays go
// along, and for Completed also their errors, logs and metrics). A failure
// rolls the batch back and throws: the pool's error when no connection can
// be had, else the storage error (the rollback's own when that fails too).
uint64_t sql_purge_batch(const SqlStore& store, PurgeKind kind, int64_t instant);

// The sweep of storage/ops/purges.h, logging under kPurgeLogTarget.
uint64_t purge_sweep(const PurgeBatch& batch, int64_t instant);

// The sweep over the store's batches of `kind`.
uint64_t sql_purge_sweep(const SqlStore& store, PurgeKind kind, int64_t instant);

// PurgeOps::purge_dead and purge_completed: the sweeps of Dead and
// Completed.
uint64_t sql_purge_dead(const SqlStore& store, int64_t cutoff);
uint64_t sql_purge_completed(const SqlStore& store, int64_t cutoff);

// PurgeOps::purge_job_errors, purge_metrics and purge_task_logs: the
// sweeps of JobErrors, Metrics and TaskLogs.
uint64_t sql_purge_job_errors(const SqlStore& store, int64_t cutoff);
uint64_t sql_purge_metrics(const SqlStore& store, int64_t cutoff);
uint64_t sql_purge_task_logs(const SqlStore& store, int64_t cutoff);

// PurgeOps::purge_dead_with_ttl and purge_completed_with_ttl: the sweep of
// DeadWindow / CompletedWindow with `window_cutoff` when it is given, then
// the sweep of DeadOwnTtl / CompletedOwnTtl with `now`.
uint64_t sql_purge_dead_with_ttl(const SqlStore& store, std::optional<int64_t> window_cutoff, int64_t now);
uint64_t sql_purge_completed_with_ttl(const SqlStore& store, std::optional<int64_t> window_cutoff,
                                      int64_t now);

// PurgeOps::retention_counts. One connection, no transaction; COUNT
// statements in the order archived window, archived own TTL, dead window,
// dead own TTL, task_logs, task_metrics, job_errors, each window part only
// when its cutoff is given, with the batches' own conditions.
RetentionCounts sql_retention_counts(const SqlStore& store, const RetentionCutoffs& cutoffs, int64_t now);

}  // namespace tarvel
