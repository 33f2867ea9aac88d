/*
 * Runs the reaper role's two sweeps behind one election over the reaper lock: each sweep first
 * renews or takes the lock for the caller, and only the holder goes on. The dead-worker sweep
 * catches and logs its storage errors, while the subscription sweep lets them reach its caller.
 */
#include "scheduler/election.h"

#include <exception>

#include "common/checked.h"
#include "common/log.h"
#include "scheduler/worker_presence.h"
#include "storage/storage_ops.h"

namespace tarvel {

namespace {

constexpr std::string_view kStorageTarget = "tarvel_core::storage";
constexpr std::string_view kSchedulerTarget = "tarvel_core::scheduler";

}  // namespace

bool extend_or_acquire_lock(const Storage& storage, std::string_view name, std::string_view owner,
                            int64_t ttl_ms, int64_t now) {
  // Extending first lets the current holder keep the role without competing in an acquire; an
  // exception here propagates before the acquire is tried.
  if (storage_extend_lock(storage, name, owner, ttl_ms, now)) return true;
  return storage_acquire_lock(storage, name, owner, ttl_ms, now);
}

std::vector<std::string> reap_dead_workers(const Storage& storage, std::string_view worker_id, int64_t now,
                                           const WorkerPresence* presence) {
  try {
    if (!extend_or_acquire_lock(storage, kReaperLock, worker_id, kReaperLockTtlMs, now)) return {};
  } catch (const std::exception& e) {
    log_warn(kStorageTarget, "reaper election failed: {}", e.what());
    return {};
  }
  // This check comes after the election, so a worker in its grace keeps renewing the role but
  // removes nobody.
  if (presence != nullptr && !presence->may_judge_liveness(now)) return {};
  try {
    std::vector<std::string> reaped = storage_reap_dead_workers(storage, now);
    for (const std::string& id : reaped) {
      log_info(kSchedulerTarget, "[tarvel] worker {} stopped answering; its record was removed", id);
    }
    return reaped;
  } catch (const std::exception& e) {
    log_warn(kStorageTarget, "dead-worker reap failed: {}", e.what());
    return {};
  }
}

uint64_t reap_ephemeral_subscriptions_if_elected(const Storage& storage,
                                                 const std::optional<std::string>& worker_id, int64_t now) {
  // Without a worker id the election is skipped and the sweep always runs.
  if (worker_id && !extend_or_acquire_lock(storage, kReaperLock, *worker_id, kReaperLockTtlMs, now)) return 0;
  std::vector<std::string> live =
      storage_list_live_workers(storage, saturating_sub(now, kWorkerLiveWindowMs));
  return storage_reap_ephemeral_subscriptions(storage, std::move(live), now);
}

}  // namespace tarvel
