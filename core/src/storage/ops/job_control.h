// JobControlOps: what the queue API does to jobs it did not run: cancelling
// pending jobs (one, every one of a task, every one of a queue), asking a
// running job to cancel itself, putting a stuck running job back to
// pending, reading the cancellation requests of the jobs a worker runs,
// recording progress, reading a job's dependency edges, and the
// sweep that archives finished jobs.
//
// Live and archived jobs. Pending and Running jobs are live; a job that
// reaches a final state (Complete, Dead, Cancelled) is archived in the same
// unit that finishes it. So every operation here that looks for a live job
// treats a finished one as one it does not find: cancel, requeue and the
// cancel request answer false, progress fails with job_not_found.
//
// Namespaces. Where an operation takes one, it restricts itself to jobs of
// exactly that namespace (a job without a namespace never matches a given
// one); without one, jobs of every namespace match. Revoke, purge and
// requeue take none.
//
// Cancellation never leaves a job waiting on a dependency that will not
// complete: cancelling one job, revoking a task and purging a queue each
// cancel the Pending jobs that wait on the cancelled ones, at every depth
// (cycles end), with the error "dependency cancelled: <id of the cancelled
// job>" (kDependencyCancelled; a dead-lettered job's dependents read
// kDependencyFailed). Running, finished and archived dependents stay as they
// are; their own dependents are still reached. With several roots, a
// dependent names the root it was first reached from: the nearest one, ties
// going to the root earlier in the list. The cascade runs after the
// cancellation committed, in units of its own; its failure is thrown
// although the cancellation itself stays, and so do the dependents its
// earlier units cancelled.
//
// Concurrency. A cancellation reads the Pending job and archives it in one
// unit, so a job a dispatch takes meanwhile is never archived as cancelled
// while it starts running. Revoke and purge commit batch by batch
// (kCancelBatch jobs at most); jobs enqueued meanwhile may be taken by a
// later batch.
//
// Errors, as QueueError: the store's failures (pool, storage, redis; a
// failed unit writes nothing), job_not_found (progress only), unavailable
// "progress must be between 0 and 100" (its whole text).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/namespace_scope.h"

namespace tarvel {

// The reasons a cascade writes before the root's id ("{reason}: {id}").
inline constexpr std::string_view kDependencyCancelled = "dependency cancelled";
inline constexpr std::string_view kDependencyFailed = "dependency failed";

// The error texts the bulk cancellations write.
inline constexpr std::string_view kRevokedReason = "revoked";
inline constexpr std::string_view kPurgedReason = "purged";

// Jobs one revoke or purge unit takes.
inline constexpr int64_t kCancelBatch = 500;

// The cutoff with which opening a store sweeps up every finished job.
inline constexpr int64_t kArchiveEverything = INT64_MAX;

// The range of a job's progress: outside 0..100 throws
// unavailable("progress must be between 0 and 100").
inline void check_progress_range(int64_t progress) {
  if (progress < 0 || progress > 100) throw QueueError::unavailable("progress must be between 0 and 100");
}

class JobControlOps {
 public:
  virtual ~JobControlOps() = default;

  // Cancels a Pending job: Cancelled, completed_at = now, every other field
  // (error included) as it was, archived with its steps and claim removed;
  // then its Pending dependents (see above), restricted to the same
  // namespace argument. False, with nothing written, when no Pending job
  // has the id (missing, running, finished) or the given namespace is not
  // the job's.
  virtual bool cancel_job(std::string_view job_id, const NamespaceScope& scope, int64_t now) const = 0;

  // Puts a Running job back to Pending, due at `now`, with started_at,
  // completed_at and error cleared and its cancellation request withdrawn,
  // retry_count unchanged; its execution claim is released so the next
  // dispatch can claim it. False when no Running job has the id.
  virtual bool requeue_job(std::string_view job_id, int64_t now) const = 0;

  // Sets the cancellation request of a Running job. False (nothing
  // changes) for a job that is not Running or not of the given namespace.
  virtual bool request_cancel(std::string_view job_id, const NamespaceScope& scope) const = 0;

  // Whether a live job of the given namespace has its cancellation
  // requested; false for a missing or finished job.
  virtual bool is_cancel_requested(std::string_view job_id, const NamespaceScope& scope) const = 0;

  // Of the listed jobs, the ids of the live ones whose cancellation is
  // requested, in no particular order (each at most once): how a worker
  // learns, in one read for all the jobs it runs, which of them were asked
  // to stop. Ids of missing or finished jobs are left out; no namespace
  // applies (the caller names jobs it holds). An empty list reads nothing.
  virtual std::vector<std::string> cancel_requested_among(std::span<const std::string> job_ids) const = 0;

  // Records a live job's progress (any live status). A progress outside
  // 0..100 fails before the store is touched (check_progress_range); no
  // live job of the id (and namespace): job_not_found(id).
  virtual void update_progress(std::string_view job_id, int64_t progress,
                               const NamespaceScope& scope) const = 0;

  // The ids a job waits for / the ids of the jobs waiting for it (one
  // level), in the store's order. Edges outlive the job's archive move.
  // With a namespace, a job (live or archived) of another namespace, or no
  // job at all, gives the empty list; without one, an id no job has simply
  // has no edges.
  virtual std::vector<std::string> get_dependencies(std::string_view job_id,
                                                    const NamespaceScope& scope) const = 0;
  virtual std::vector<std::string> get_dependents(std::string_view job_id,
                                                  const NamespaceScope& scope) const = 0;

  // Cancels every Pending job of a task / of a queue, whatever its
  // namespace, in units of at most kCancelBatch jobs, with the error
  // kRevokedReason / kPurgedReason; Running jobs go on. Returns how many
  // jobs the batches cancelled. After the batches, the Pending dependents
  // of every cancelled job are cancelled by one cascade (not counted). A
  // failing batch writes nothing and its error is thrown once the cascade
  // of the batches committed before it has run (a failure of that cascade
  // is then logged, the batch's error thrown).
  virtual uint64_t revoke_task(std::string_view task_name, int64_t now) const = 0;
  virtual uint64_t purge_queue(std::string_view queue, int64_t now) const = 0;

  // Archives every job of status Complete, Dead or Cancelled whose
  // completed_at is set and strictly below `cutoff`, in one unit, and
  // returns how many it added to the archive (a job the archive already
  // held leaves the live set without being counted). Its durable steps and
  // execution claim go as the single-job archive move removes them. No job
  // that finishes while the sweep runs is removed without its archived
  // copy.
  virtual uint64_t archive_old_jobs(int64_t cutoff) const = 0;
};

}  // namespace tarvel
