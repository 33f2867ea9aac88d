/*
 * Deletes expired rows from the dead-letter, archived-job, error, metric and log tables in bounded
 * batches, and counts what is due. sql_purge_batch selects up to kPurgeBatchSize ids of one
 * PurgeKind and deletes them inside one write transaction. sql_purge_sweep hands that batch to
 * purge_sweep, which drives it for the given instant. The public purge functions each pick a kind,
 * and the TTL variants combine a window kind with an own-TTL kind.
 */
#include "storage/sql_common/purge.h"

#include <string>
#include <vector>

#include "storage/sql_common/archive.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/job_errors_statements.h"
#include "storage/statements/task_logs_statements.h"
#include "storage/statements/task_metrics_statements.h"

namespace tarvel {

namespace st = statements;

namespace {

// Maps each kind to its id query, capped at kPurgeBatchSize rows. Plain and window kinds compare
// against a cut-off; the OwnTtl kinds compare against the now their callers pass.
sql::Statement select_ids(sql::Dialect d, PurgeKind kind, int64_t instant) {
  constexpr int64_t n = kPurgeBatchSize;
  switch (kind) {
    case PurgeKind::Dead: return st::select_dead_letter_ids_failed_before(d, instant, n);
    case PurgeKind::DeadWindow: return st::select_dead_letter_window_expired_ids(d, instant, n);
    case PurgeKind::DeadOwnTtl: return st::select_dead_letter_own_ttl_expired_ids(d, instant, n);
    case PurgeKind::JobErrors: return st::select_job_errors_ids_failed_before(d, instant, n);
    case PurgeKind::Metrics: return st::select_task_metrics_ids_recorded_before(d, instant, n);
    case PurgeKind::TaskLogs: return st::select_task_logs_ids_logged_before(d, instant, n);
    case PurgeKind::Completed: return st::select_archived_jobs_complete_ids_before(d, instant, n);
    case PurgeKind::CompletedWindow: return st::select_archived_jobs_window_expired_ids(d, instant, n);
    case PurgeKind::CompletedOwnTtl: return st::select_archived_jobs_own_ttl_expired_ids(d, instant, n);
  }
  // Every enumerator returns above, so control never reaches the end of the switch.
  __builtin_unreachable();
}

// The plain kinds delete by id, also when the batch found none (SQLite then
// writes "1=0"); the archived kinds go through the cascade, which runs
// nothing for no ids.
int64_t delete_ids(sql::SqlConnection& conn, PurgeKind kind, std::vector<std::string> ids) {
  const sql::Dialect d = conn.dialect();
  switch (kind) {
    case PurgeKind::Dead:
    case PurgeKind::DeadWindow:
    // The three dead-letter kinds differ only in how their ids were selected, so they share one
    // delete by id.
    case PurgeKind::DeadOwnTtl: return conn.execute(st::delete_dead_letter_by_ids(d, std::move(ids)));
    case PurgeKind::JobErrors: return conn.execute(st::delete_job_errors_by_ids(d, std::move(ids)));
    case PurgeKind::Metrics: return conn.execute(st::delete_task_metrics_by_ids(d, std::move(ids)));
    case PurgeKind::TaskLogs: return conn.execute(st::delete_task_logs_by_ids(d, std::move(ids)));
    // Completed passes with_history true, while the window and own-TTL kinds pass false;
    // sql_delete_archived_jobs decides what that flag removes beyond the archived rows.
    case PurgeKind::Completed: return sql_delete_archived_jobs(conn, ids, /*with_history=*/true);
    case PurgeKind::CompletedWindow:
    case PurgeKind::CompletedOwnTtl: return sql_delete_archived_jobs(conn, ids, /*with_history=*/false);
  }
  __builtin_unreachable();
}

// Reads the single int64 value of a COUNT statement and hands it back unsigned for
// RetentionCounts.
uint64_t count(sql::SqlConnection& conn, const sql::Statement& statement) {
  return static_cast<uint64_t>(conn.one<int64_t>(statement));
}

}  // namespace

uint64_t sql_purge_batch(const SqlStore& store, PurgeKind kind, int64_t instant) {
  PooledConnection conn = store.checkout();
  sql::SqlConnection& c = *conn;
  // The ids are selected and deleted within the same transaction. The batch reports the delete's
  // count, not the number of ids found.
  const int64_t deleted = sql::with_transaction(
      c, write_tx(store),
      [&] { return delete_ids(c, kind, c.load<std::string>(select_ids(store.dialect, kind, instant))); },
      sql::RollbackError::RollbackWins);
  return static_cast<uint64_t>(deleted);
}

uint64_t purge_sweep(const PurgeBatch& batch, int64_t instant) {
  return purge_sweep(batch, instant, kPurgeLogTarget);
}

// Each batch call checks out its own connection and runs its own transaction, so a sweep commits
// batch by batch. Rows removed by earlier batches stay removed if a later batch throws.
uint64_t sql_purge_sweep(const SqlStore& store, PurgeKind kind, int64_t instant) {
  return purge_sweep([&](int64_t at) { return sql_purge_batch(store, kind, at); }, instant);
}

uint64_t sql_purge_dead(const SqlStore& store, int64_t cutoff) {
  return sql_purge_sweep(store, PurgeKind::Dead, cutoff);
}

uint64_t sql_purge_completed(const SqlStore& store, int64_t cutoff) {
  return sql_purge_sweep(store, PurgeKind::Completed, cutoff);
}

uint64_t sql_purge_job_errors(const SqlStore& store, int64_t cutoff) {
  return sql_purge_sweep(store, PurgeKind::JobErrors, cutoff);
}

uint64_t sql_purge_metrics(const SqlStore& store, int64_t cutoff) {
  return sql_purge_sweep(store, PurgeKind::Metrics, cutoff);
}

uint64_t sql_purge_task_logs(const SqlStore& store, int64_t cutoff) {
  return sql_purge_sweep(store, PurgeKind::TaskLogs, cutoff);
}

// Without window_cutoff, only rows whose own TTL has passed by now are removed. With one, the
// window sweep runs first and its count is added to the own-TTL sweep's.
uint64_t sql_purge_dead_with_ttl(const SqlStore& store, std::optional<int64_t> window_cutoff, int64_t now) {
  uint64_t total = 0;
  if (window_cutoff) total += sql_purge_sweep(store, PurgeKind::DeadWindow, *window_cutoff);
  return total + sql_purge_sweep(store, PurgeKind::DeadOwnTtl, now);
}

uint64_t sql_purge_completed_with_ttl(const SqlStore& store, std::optional<int64_t> window_cutoff,
                                      int64_t now) {
  uint64_t total = 0;
  if (window_cutoff) total += sql_purge_sweep(store, PurgeKind::CompletedWindow, *window_cutoff);
  return total + sql_purge_sweep(store, PurgeKind::CompletedOwnTtl, now);
}

// The counts are separate reads on one connection, outside any transaction, so they do not form
// one snapshot. An absent cut-off skips that query and leaves the field as RetentionCounts starts
// it.
RetentionCounts sql_retention_counts(const SqlStore& store, const RetentionCutoffs& cutoffs, int64_t now) {
  const sql::Dialect d = store.dialect;
  PooledConnection conn = store.checkout();
  sql::SqlConnection& c = *conn;
  RetentionCounts counts;
  if (cutoffs.archived_jobs) {
    counts.archived_jobs = count(c, st::count_archived_jobs_window_expired(d, *cutoffs.archived_jobs));
  }
  // The own-TTL count is added whether or not a window cut-off was given; dead_letter below
  // follows the same pattern.
  counts.archived_jobs += count(c, st::count_archived_jobs_own_ttl_expired(d, now));
  if (cutoffs.dead_letter) {
    counts.dead_letter = count(c, st::count_dead_letter_window_expired(d, *cutoffs.dead_letter));
  }
  counts.dead_letter += count(c, st::count_dead_letter_own_ttl_expired(d, now));
  if (cutoffs.task_logs) {
    counts.task_logs = count(c, st::count_task_logs_logged_before(d, *cutoffs.task_logs));
  }
  if (cutoffs.task_metrics) {
    counts.task_metrics = count(c, st::count_task_metrics_recorded_before(d, *cutoffs.task_metrics));
  }
  if (cutoffs.job_errors) {
    counts.job_errors = count(c, st::count_job_errors_failed_before(d, *cutoffs.job_errors));
  }
  return counts;
}

}  // namespace tarvel
