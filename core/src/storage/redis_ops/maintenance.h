// The maintenance family on Redis: the claim purge, reclaim, take-over and
// lookup (claims.h), the lock sweep (coordination.h) and the sweeps below;
// the vacuum has nothing to do.
//
// Expiry. Every id of jobs:status:0 whose document has an expires_at before
// `now` (strictly) is a candidate. Each is archived Cancelled (error
// "expired", completed_at = now) only while it is still a Pending job
// whose expires_at lies before `now` when read again under WATCH of
// job:<id>: a job a dispatch took between the two reads runs on. After each
// job archived, its Pending dependents are cancelled with "dependency
// cancelled: <id>" (cascade.h). A missing document is skipped, its id left
// in the set.
//
// Time-outs. Running jobs (jobs:status:1, the document saying Running) with
// a started_at and a timeout_ms > 0 for which now - started_at exceeds
// timeout_ms, computed without overflow: a timeout of 0 has no deadline, a
// huge one never overflows into one.
//
// Orphans. Running jobs whose claim (exec_claim:<id>) names an owner
// outside the live list: the owner is everything before the value's last
// ':', the whole value when it has none. A job without a claim is not
// listed here.
//
// Unclaimed. Running jobs that started before the cut-off and have no
// claim. A claim key lapses 24 hours after its last write while the job
// may still run; such a job's id stays in exec_claims:by_time (only the
// claim writes and the claim purge remove it, and the purge spares Running
// jobs), so a job still indexed there had a claim and is left out: it runs
// on and its time-out still applies.
//
// With a namespace, time-outs, orphans and unclaimed jobs list only jobs of
// exactly that namespace. Documents are read in pipelined batches; a
// missing one is skipped, one that does not read fails the sweep
// (QueueError Json). The listings write nothing.
#pragma once

#include <functional>
#include <string_view>

#include "storage/redis/store.h"
#include "storage/ops/maintenance.h"

namespace tarvel {

// Test knob: called, when set, on the expiry sweep's thread with each
// candidate's id after its first read and before the guarded write.
// Installs it for every later sweep of the process (an empty one to remove).
void set_redis_expiry_knob(std::function<void(std::string_view job_id)> knob);

uint64_t redis_expire_pending_jobs(const RedisStore& store, int64_t now);
std::vector<Job> redis_reap_timed_out_jobs(const RedisStore& store, int64_t now, const NamespaceScope& scope);
std::vector<std::pair<Job, std::string>> redis_recover_orphaned_jobs(const RedisStore& store,
                                                                     const std::vector<std::string>& live,
                                                                     const NamespaceScope& scope);
std::vector<Job> redis_list_unclaimed_running_jobs(const RedisStore& store, int64_t cutoff,
                                                   const NamespaceScope& scope);

class RedisMaintenanceOps final : public MaintenanceOps {
 public:
  explicit RedisMaintenanceOps(RedisStore store) : store_(std::move(store)) {}

  uint64_t expire_pending_jobs(int64_t now) const override;
  uint64_t reap_expired_locks(int64_t now) const override;
  uint64_t purge_execution_claims(int64_t cutoff) const override;
  // Nothing to vacuum: a job taken leaves no entry behind in its pending set.
  void vacuum_jobs() const override {}
  std::pair<bool, int64_t> reclaim_execution(std::string_view job_id, std::string_view holder,
                                             std::string_view new_owner, int64_t now) const override;
  std::optional<int64_t> take_over_execution(std::string_view job_id, std::string_view new_owner,
                                             int64_t deadline, int64_t now) const override;
  std::vector<Job> reap_timed_out_jobs(int64_t now, const NamespaceScope& scope) const override;
  std::vector<std::pair<Job, std::string>> recover_orphaned_jobs(const std::vector<std::string>& live,
                                                                 const NamespaceScope& scope) const override;
  std::vector<Job> list_unclaimed_running_jobs(int64_t cutoff, const NamespaceScope& scope) const override;
  std::optional<ClaimOwnerRow> get_execution_claim(std::string_view job_id) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
