/*
 * Implements job control over a SqlStore: cancelling one job or whole task and queue backlogs,
 * requeueing, the cancel-request flag, progress updates, the reads of a job's edges and errors,
 * and replay history. A cancellation runs in a write transaction that loads the pending rows,
 * marks them Cancelled and archives them. Their dependents are cascaded only after that
 * transaction has committed. The bulk forms share cancel_pending_in_batches, which collects every
 * committed id and runs one cascade at the end, on failure too. Each other call checks out its own
 * pooled connection for its statement.
 */
#include "storage/sql_common/job_control.h"

#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "common/log.h"
#include "common/time.h"
#include "common/uuid.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/dependency_cascade.h"
#include "storage/sql_common/enqueue.h"
#include "storage/statements/dependency_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_control_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

namespace st = statements;
using sql::SqlConnection;

namespace {

constexpr std::string_view kLogTarget = "tarvel_core::storage";

// The readers of a job's edges and errors: with a namespace, a job of that
// namespace must exist (live or archived) before anything is read.
bool visible_for_history(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope) {
  // Under an any-scope no lookup is made. Otherwise a job outside the scope gives the same empty
  // result as an unknown id, so the reader cannot tell the two apart.
  return scope.is_any() || sql_get_job(store, job_id, scope).has_value();
}

// The batches of a revoke or purge, then the cascade over every job they
// cancelled. `select` builds the batch's SELECT for the dialect.
template <class Select>
uint64_t cancel_pending_in_batches(const SqlStore& store, Select select, std::string_view reason,
                                   int64_t now) {
  uint64_t total = 0;
  // Collects the ids of committed batches only; the cascade lambda captures it by reference, so it
  // sees every id appended before it runs.
  std::vector<std::string> cancelled;
  auto cascade = [&] {
    sql_cascade_dependents_of(store, cancelled, kDependencyCancelled, std::nullopt, now);
  };
  try {
    for (;;) {
      // Filled inside the transaction but appended to `cancelled` only after in_write_tx returns,
      // so the ids of a batch that rolled back never reach the cascade.
      std::vector<std::string> ids;
      const uint64_t n = in_write_tx(store, [&](SqlConnection& conn) {
        std::vector<Job> jobs = conn.load(select(store.dialect), st::kJobRow);
        for (const Job& job : jobs) ids.push_back(job.id);
        return sql_cancel_and_archive_jobs(conn, std::move(jobs), now, reason);
      });
      cancelled.insert(cancelled.end(), std::make_move_iterator(ids.begin()),
                       std::make_move_iterator(ids.end()));
      total = saturating_add(total, n);
      // Archived rows leave `jobs`, so the next SELECT finds the following rows without an offset.
      // With a batch size B, a batch of B loops again and a shorter one stops; a backlog of
      // exactly 2B runs a third, empty batch that returns 0.
      if (n < static_cast<uint64_t>(kCancelBatch)) break;
    }
  } catch (const QueueError&) {
    // The batches committed so far stay cancelled; their dependents must
    // not be left waiting on them. The batch's own error is the one thrown.
    try {
      cascade();
    } catch (const QueueError& e) {
      log_error(kLogTarget, "dependency cascade after a failed {} batch failed: {}", reason, e.what());
    }
    // Rethrows the batch's original error; the cascade's own failure is only logged.
    throw;
  }
  // On success a cascade failure propagates to the caller, with all batches already committed.
  cascade();
  return total;
}

}  // namespace

bool sql_cancel_job(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope,
                    int64_t now) {
  // Returns false when no row is found or the scope does not admit its namespace; such a row is
  // left untouched.
  const bool cancelled = in_write_tx(store, [&](SqlConnection& conn) {
    auto job = conn.first(st::select_jobs_pending_for_cancel(store.dialect, job_id), st::kJobRow);
    if (!job || !scope.admits(job->namespace_)) return false;
    // Set on the loaded row before sql_archive_job so the archived row carries them; unlike the
    // bulk path, no error text is written.
    job->status = JobStatus::Cancelled;
    job->completed_at = now;
    sql_archive_job(conn, *job);
    return true;
  });
  // Runs after the commit on its own connections and passes the caller's scope on; the cancel
  // stays committed if it throws.
  if (cancelled) sql_cascade_dependents(store, job_id, kDependencyCancelled, scope, now);
  return cancelled;
}

bool sql_requeue_job(const SqlStore& store, std::string_view job_id, int64_t now) {
  return in_write_tx(store, [&](SqlConnection& conn) {
    // The claim is deleted only when the UPDATE matched a row. Both statements share the
    // transaction, so a requeued job never keeps its old claim.
    if (conn.execute(st::update_jobs_requeue(store.dialect, job_id, now)) == 0) return false;
    conn.execute(st::delete_execution_claims_by_job_id(store.dialect, job_id));
    return true;
  });
}

bool sql_request_cancel(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  // The scope is applied inside the statement; true only when a row changed.
  return conn->execute(st::update_jobs_cancel_requested(store.dialect, job_id, scope)) > 0;
}

bool sql_is_cancel_requested(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  auto row = conn->first<st::CancelCheckRow>(st::select_jobs_cancel_flag(store.dialect, job_id));
  // A missing row, a namespace outside the scope and a clear flag all give false.
  return row && scope.admits(row->namespace_) && row->cancel_requested != 0;
}

std::vector<std::string> sql_cancel_requested_among(const SqlStore& store, std::span<const std::string> job_ids) {
  std::vector<std::string> flagged;
  // An empty input returns without checking out a connection.
  if (job_ids.empty()) return flagged;
  PooledConnection conn = store.checkout();
  // Chunks are moved into their statements; the result follows chunk order, and within a chunk the
  // statement's order.
  for (std::vector<std::string>& chunk : st::id_list_chunks(store.dialect, job_ids)) {
    std::vector<std::string> ids =
        conn->load<std::string>(st::select_jobs_cancel_requested_among(store.dialect, std::move(chunk)));
    flagged.insert(flagged.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  }
  return flagged;
}

void sql_update_progress(const SqlStore& store, std::string_view job_id, int64_t progress,
                         const NamespaceScope& scope) {
  // Throws before any checkout; the int32_t cast below follows this check.
  check_progress_range(progress);
  PooledConnection conn = store.checkout();
  const int64_t changed =
      conn->execute(st::update_jobs_progress(store.dialect, job_id, static_cast<int32_t>(progress), scope));
  // Any zero-row outcome, including an id the scope excludes, is reported as job_not_found.
  if (changed == 0) throw QueueError::job_not_found(std::string(job_id));
}

std::vector<std::string> sql_get_dependencies(const SqlStore& store, std::string_view job_id,
                                              const NamespaceScope& scope) {
  if (!visible_for_history(store, job_id, scope)) return {};
  PooledConnection conn = store.checkout();
  return conn->load<std::string>(st::select_job_dependencies_of_job(store.dialect, job_id));
}

std::vector<std::string> sql_get_dependents(const SqlStore& store, std::string_view job_id,
                                            const NamespaceScope& scope) {
  if (!visible_for_history(store, job_id, scope)) return {};
  PooledConnection conn = store.checkout();
  return conn->load<std::string>(st::select_job_dependencies_dependents(store.dialect, job_id));
}

std::vector<JobError> sql_get_job_errors(const SqlStore& store, std::string_view job_id,
                                         const NamespaceScope& scope) {
  if (!visible_for_history(store, job_id, scope)) return {};
  PooledConnection conn = store.checkout();
  std::vector<st::JobErrorReader> rows =
      conn->load<st::JobErrorReader>(st::select_job_errors_of_job(store.dialect, job_id));
  // Each reader row converts to a JobError through the move-constructing range constructor.
  return std::vector<JobError>(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

uint64_t sql_revoke_task(const SqlStore& store, std::string_view task_name, int64_t now) {
  return cancel_pending_in_batches(
      store,
      [&](sql::Dialect d) { return st::select_jobs_pending_of_task_for_cancel(d, task_name, kCancelBatch); },
      kRevokedReason, now);
}

uint64_t sql_purge_queue(const SqlStore& store, std::string_view queue, int64_t now) {
  return cancel_pending_in_batches(
      store,
      [&](sql::Dialect d) { return st::select_jobs_pending_of_queue_for_cancel(d, queue, kCancelBatch); },
      kPurgedReason, now);
}

uint64_t sql_cancel_and_archive_jobs(SqlConnection& conn, std::vector<Job> jobs, int64_t now,
                                     std::string_view reason) {
  // `jobs` is owned by value, so these edits change no caller data.
  for (Job& job : jobs) {
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = std::string(reason);
    sql_archive_job(conn, job);
  }
  return jobs.size();
}

void sql_record_replay_history(const SqlStore& store, std::string_view original_job_id,
                               std::string_view replay_job_id, const std::optional<Bytes>& original_result,
                               const std::optional<Bytes>& replay_result,
                               const std::optional<std::string>& original_error,
                               const std::optional<std::string>& replay_error, int64_t now) {
  PooledConnection conn = store.checkout();
  // A fresh UUIDv7 is the row id.
  conn->execute(st::insert_replay_history(store.dialect, new_uuid_v7(), original_job_id, replay_job_id, now,
                                          original_result, replay_result, original_error, replay_error));
}

std::vector<ReplayHistoryEntry> sql_get_replay_history(const SqlStore& store,
                                                       std::string_view original_job_id) {
  PooledConnection conn = store.checkout();
  std::vector<st::ReplayHistoryReader> rows =
      conn->load<st::ReplayHistoryReader>(st::select_replay_history(store.dialect, original_job_id));
  return std::vector<ReplayHistoryEntry>(std::make_move_iterator(rows.begin()),
                                         std::make_move_iterator(rows.end()));
}

}  // namespace tarvel
