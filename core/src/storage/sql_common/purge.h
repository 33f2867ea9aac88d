// Batched purges of the history tables, shared by the two SQL stores.
//
// However large the backlog, a purge removes it in bounded pieces: a batch
// selects at most kPurgeBatchSize ids of expired rows (no ORDER BY: any
// matching rows make a batch) and deletes them in the same short write
// transaction, on a pooled connection of its own. A sweep repeats the batch
// with the same bound instant until one deletes fewer than kPurgeBatchSize
// rows, and gives up after kPurgeMaxBatches full batches with a warning; the
// rest waits for the next call. Between batches a sweep holds no connection,
// transaction or lock, so other writers wait for one batch at most.
//
// Progress lives in the database: a committed batch stays deleted when a
// later batch fails, and the sweep then reports the error, not the rows.
// Two sweeps over one table may pick the same ids; the later DELETE then
// reports fewer rows than it selected, and that sweep ends early.
//
// Only the batch frame differs between the stores: BEGIN IMMEDIATE (SQLite,
// the write lock for the whole batch) against BEGIN (PostgreSQL), and id
// lists bound as one array (= ANY) against chunked IN lists. No purge here
// filters by namespace: retention and the host's purges reach every one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "model/retention_counts.h"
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

// One batch as a sweep sees it.
using PurgeBatch = std::function<uint64_t(int64_t instant)>;

// Runs `batch(instant)` until a batch removes fewer than kPurgeBatchSize
// rows or kPurgeMaxBatches batches have run, and returns the rows removed.
// After a full last batch it logs at warning level under kPurgeLogTarget
// "purge sweep stopped at the 200-batch cap after {rows} rows; the backlog
// resumes next tick". The first failing batch's error is thrown at once.
uint64_t purge_sweep(const PurgeBatch& batch, int64_t instant);

// The sweep over the store's batches of `kind`.
uint64_t sql_purge_sweep(const SqlStore& store, PurgeKind kind, int64_t instant);

// The host's purges by age.
uint64_t sql_purge_dead(const SqlStore& store, int64_t cutoff);
uint64_t sql_purge_completed(const SqlStore& store, int64_t cutoff);

// The retention steps of the history tables without a time-to-live of
// their own.
uint64_t sql_purge_job_errors(const SqlStore& store, int64_t cutoff);
uint64_t sql_purge_metrics(const SqlStore& store, int64_t cutoff);
uint64_t sql_purge_task_logs(const SqlStore& store, int64_t cutoff);

// The retention steps of dead letters and archived jobs: the window sweep
// with `window_cutoff` when the window is on, then always the own-TTL sweep
// with `now`; each sweep has its own cap. Returns the rows of both; a
// failing window sweep throws before the own-TTL sweep runs. The related
// rows the TTL purge of archived jobs leaves (errors, logs, metrics) expire
// by their own windows.
uint64_t sql_purge_dead_with_ttl(const SqlStore& store, std::optional<int64_t> window_cutoff, int64_t now);
uint64_t sql_purge_completed_with_ttl(const SqlStore& store, std::optional<int64_t> window_cutoff,
                                      int64_t now);

// The retention preview: what the retention steps would delete at `now`
// with these cutoffs, without the batch cap. One connection, no
// transaction; COUNT statements in the order archived window, archived own
// TTL, dead window, dead own TTL, task_logs, task_metrics, job_errors, each
// window part only when its cutoff is given (else 0). The conditions are
// the batches' own, so a count equals what the matching sweep deletes.
RetentionCounts sql_retention_counts(const SqlStore& store, const RetentionCutoffs& cutoffs, int64_t now);

}  // namespace tarvel
