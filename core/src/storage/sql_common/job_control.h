// The SQL stores' side of JobControlOps (storage/ops/job_control.h; its
// archive sweep is in archive.h) and of ObservabilityOps' error and replay
// history (storage/ops/observability.h), written once for SQLite and
// PostgreSQL.
//
// Live jobs (Pending, Running) are rows of `jobs`; a job that reaches a
// final state leaves it for `archived_jobs` in the same transaction
// (sql_archive_job). The dependents of cancelled jobs are cancelled by
// dependency_cascade.h, after the cancelling transaction committed.
//
// Concurrency. A cancellation reads the pending job and archives it in one
// write transaction. On SQLite the write lock taken at BEGIN keeps a
// dispatch out in between; on PostgreSQL the read locks the row (FOR
// UPDATE; revoke and purge read FOR UPDATE SKIP LOCKED, so they pass over
// rows a dispatch holds and fill their batch from the others), so a job a
// dispatch claims meanwhile is never archived as cancelled while it starts
// running.
//
// Thread safety: every function may be called from any thread; each call
// holds its own pooled connections, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/bytes.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/replay_history.h"
#include "storage/ops/job_control.h"
#include "storage/sql/connection.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// JobControlOps::cancel_job, in one write transaction: the Pending row
// (select_jobs_pending_for_cancel), the namespace test, the archive move;
// the cascade after the commit.
bool sql_cancel_job(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope, int64_t now);

// JobControlOps::requeue_job, in one write transaction: the UPDATE of the
// Running row and the DELETE of its `execution_claims` row.
bool sql_requeue_job(const SqlStore& store, std::string_view job_id, int64_t now);

// JobControlOps::request_cancel: one UPDATE of the Running row.
bool sql_request_cancel(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope);

// JobControlOps::is_cancel_requested: one read of cancel_requested and the
// namespace.
bool sql_is_cancel_requested(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope);

// JobControlOps::cancel_requested_among: one read of the flagged ids per
// id_list_chunks piece (one on PostgreSQL), on one connection.
std::vector<std::string> sql_cancel_requested_among(const SqlStore& store, std::span<const std::string> job_ids);

// JobControlOps::update_progress: the range check, then one UPDATE of the
// live row; no row changed throws job_not_found.
void sql_update_progress(const SqlStore& store, std::string_view job_id, int64_t progress,
                         const NamespaceScope& scope);

// JobControlOps::get_dependencies and get_dependents (`job_dependencies`),
// and ObservabilityOps::get_job_errors (`job_errors`): one SELECT each. With
// a namespace the job is looked up first (sql_get_job, live or archived, on
// a connection of its own).
std::vector<std::string> sql_get_dependencies(const SqlStore& store, std::string_view job_id,
                                              const NamespaceScope& scope);
std::vector<std::string> sql_get_dependents(const SqlStore& store, std::string_view job_id,
                                            const NamespaceScope& scope);
std::vector<JobError> sql_get_job_errors(const SqlStore& store, std::string_view job_id,
                                         const NamespaceScope& scope);

// JobControlOps::revoke_task and purge_queue. Each batch is one write
// transaction: up to kCancelBatch Pending rows of the task or queue, then
// sql_cancel_and_archive_jobs; the batches run until one takes fewer. The
// cascade is one sql_cascade_dependents_of over every job the batches
// cancelled. When it fails after a failed batch, its failure is logged and
// the batch's error thrown.
uint64_t sql_revoke_task(const SqlStore& store, std::string_view task_name, int64_t now);
uint64_t sql_purge_queue(const SqlStore& store, std::string_view queue, int64_t now);

// The cancel-and-archive step of a bulk cancellation, inside the caller's
// write transaction on `conn`: each job, in list order, becomes Cancelled
// with completed_at = now and error = reason, and moves to the archive.
// The first failure is thrown (the caller rolls back). Returns jobs.size().
// It does not cascade: the caller runs sql_cascade_dependents_of over the
// ids once its transaction has committed.
uint64_t sql_cancel_and_archive_jobs(sql::SqlConnection& conn, std::vector<Job> jobs, int64_t now,
                                     std::string_view reason);

// ObservabilityOps::record_replay_history: one INSERT into
// `replay_history`; an absent result or error is left NULL.
void sql_record_replay_history(const SqlStore& store, std::string_view original_job_id,
                               std::string_view replay_job_id, const std::optional<Bytes>& original_result,
                               const std::optional<Bytes>& replay_result,
                               const std::optional<std::string>& original_error,
                               const std::optional<std::string>& replay_error, int64_t now);

// ObservabilityOps::get_replay_history: one SELECT, ORDER BY replayed_at
// DESC, id DESC.
std::vector<ReplayHistoryEntry> sql_get_replay_history(const SqlStore& store,
                                                       std::string_view original_job_id);

}  // namespace tarvel
