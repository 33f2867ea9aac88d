// Job control on Redis: cancelling a Pending job with its dependency
// cascade (cascade.h), revoking a task and purging a queue, putting a stuck
// Running job back, the cancel request and its flag, progress, and the
// dependency reads. The archive sweep is archive.h's.
//
// Every write rests on what it read. Cancel, revoke and purge archive a job
// only while it is still Pending when read again under WATCH of job:<id>,
// so a job a dispatch takes between the read and the write is never
// archived while it runs. Requeue, the cancel request and progress write through a script
// that also compares job:<id> with the text read; when another writer
// changed it meanwhile the operation reads again and decides afresh (at
// most kRedisWatchAttempts times, then QueueError Redis), so none of them
// undoes another writer's change.
//
// Revoke and purge: SMEMBERS of jobs:by_task:<task> / jobs:by_queue:<queue>
// (every namespace), the documents read in pipelined batches, and each job
// found Pending cancelled as above with completed_at = now and the error
// "revoked" / "purged"; its id leaves queue:<q>:pending inside the archive
// move. Running and finished jobs, and ids without a document (they stay in
// the index), are left alone. When the walk ends, one cascade
// (kDependencyCancelled) runs over every job it cancelled; a walk that
// fails runs that cascade over the jobs cancelled before the failure
// (logging the cascade's own failure) and then throws its error.
//
// A cancel request is the job's id in jobs:cancel_requested. The set is not
// cleaned when a job finishes (the archive move leaves it), so the flag is
// read together with the live document: a finished or missing job answers
// false whatever the set holds, and with a namespace the live job must be
// of exactly that namespace. The flags of a worker's jobs are read the same
// way: one pipeline of SISMEMBER for the whole list and, only for the ids
// found in the set, one pipeline of EXISTS of their live keys.
//
// Thread safety: any thread, concurrently (one connection per call).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/namespace_scope.h"
#include "storage/ops/job_control.h"
#include "storage/redis/store.h"

namespace tarvel {

// Whether a live job of the caller's namespace (any without one) has its
// cancellation requested: one pipeline of SISMEMBER and the job's live key.
bool redis_is_cancel_requested(const RedisStore& store, std::string_view job_id, const NamespaceScope& scope);

// JobControlOps::cancel_requested_among (see above).
std::vector<std::string> redis_cancel_requested_among(const RedisStore& store,
                                                      std::span<const std::string> job_ids);

// JobControlOps::cancel_job; the cascade runs after the archive move
// committed, and its failure is thrown with the job already cancelled.
bool redis_cancel_job(const RedisStore& store, std::string_view job_id, const NamespaceScope& scope, int64_t now);
bool redis_requeue_job(const RedisStore& store, std::string_view job_id, int64_t now);
bool redis_request_cancel(const RedisStore& store, std::string_view job_id, const NamespaceScope& scope);
// JobControlOps::revoke_task and purge_queue: the number of jobs cancelled.
uint64_t redis_revoke_task(const RedisStore& store, std::string_view task_name, int64_t now);
uint64_t redis_purge_queue(const RedisStore& store, std::string_view queue, int64_t now);
void redis_update_progress(const RedisStore& store, std::string_view job_id, int64_t progress,
                           const NamespaceScope& scope);
// SMEMBERS of job:<id>:depends_on / job:<id>:dependents, after a lookup of
// the job (live or archived) when a namespace is given.
std::vector<std::string> redis_get_dependencies(const RedisStore& store, std::string_view job_id,
                                                const NamespaceScope& scope);
std::vector<std::string> redis_get_dependents(const RedisStore& store, std::string_view job_id,
                                              const NamespaceScope& scope);

// DispatchOps::reschedule_job: back to Pending at `run_at` (claim kept),
// written only while job:<id> is still the live document read under WATCH;
// a job that is missing, archived meanwhile or of another namespace fails
// with job_not_found.
void redis_reschedule_job(const RedisStore& store, std::string_view job_id, int64_t run_at,
                          const NamespaceScope& scope);

// Test knob: called, when set, on the caller's thread by revoke and purge
// after a job was read Pending under WATCH and before its archive move is
// sent. A test uses it to take the job as a poller would in between.
// Installs it for every later call of the process (an empty one removes it).
void set_redis_bulk_cancel_knob(std::function<void(std::string_view job_id)> knob);

class RedisJobControlOps final : public JobControlOps {
 public:
  explicit RedisJobControlOps(RedisStore store) : store_(std::move(store)) {}

  bool cancel_job(std::string_view job_id, const NamespaceScope& scope, int64_t now) const override;
  bool requeue_job(std::string_view job_id, int64_t now) const override;
  bool request_cancel(std::string_view job_id, const NamespaceScope& scope) const override;
  bool is_cancel_requested(std::string_view job_id, const NamespaceScope& scope) const override;
  std::vector<std::string> cancel_requested_among(std::span<const std::string> job_ids) const override;
  void update_progress(std::string_view job_id, int64_t progress, const NamespaceScope& scope) const override;
  std::vector<std::string> get_dependencies(std::string_view job_id, const NamespaceScope& scope) const override;
  std::vector<std::string> get_dependents(std::string_view job_id, const NamespaceScope& scope) const override;
  uint64_t revoke_task(std::string_view task_name, int64_t now) const override;
  uint64_t purge_queue(std::string_view queue, int64_t now) const override;
  uint64_t archive_old_jobs(int64_t cutoff) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
