/*
 * Runs the scheduler's housekeeping from one tick: per-step counters pick which of the reap group,
 * periodic check, retention pass and dead-letter auto-retry run this tick, and the jobs vacuum
 * gates itself by time. The reap group expires and purges stale rows, then fails timed-out and
 * orphaned jobs. For each one it takes over the execution claim, registers the attempt in flight
 * and passes a synthesized failure to the result handler, so retries and dead-lettering follow the
 * normal result path.
 */
#include "scheduler/maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "common/checked.h"
#include "common/log.h"
#include "scheduler/periodic.h"
#include "scheduler/result_handler.h"
#include "storage/storage_ops.h"

namespace tarvel {

namespace {

constexpr std::string_view kMaintenance = "tarvel_core::scheduler::maintenance";
constexpr std::string_view kScheduler = "tarvel_core::scheduler";

// Advances the counter and reports whether it came round to zero: with interval 3 and a fresh
// counter the calls see 1, 2, 0, so every third tick is selected. Interval 1 selects every tick;
// interval 0 never resets the counter, so a tick is selected only when the counter wraps.
bool selects(uint32_t& counter, uint32_t interval) {
  ++counter;  // unsigned: wraps at 2^32
  if (interval != 0) counter %= interval;
  return counter == 0;
}

JobFailed failure_of(const Job& job, std::string error, bool timed_out) {
  // Wall time 0, retry allowed and no attempt tag, so the handler applies the failure to the
  // attempt the in-flight set holds, which is the one registered just before.
  return JobFailed{job.id, job.task_name, std::move(error), job.retry_count, job.max_retries,
                   0,      true,          timed_out,        std::nullopt};
}

void throw_entry_error(const ResultEntry& entry) {
  // Turns a handler error into an exception, so the enclosing try ends the whole timed-out pass.
  if (const auto* e = std::get_if<QueueError>(&entry)) throw *e;
}

// False when the reap of timed-out jobs failed (orphans wait for the next pass).
bool reap_timed_out(Scheduler& s, int64_t now) {
  try {
    for (const Job& job : storage_reap_timed_out_jobs(s.store(), now, s.scope())) {
      // Every scheduler that lists the job, its own dispatcher included,
      // takes the attempt over first; only the one that wins handles it.
      const int64_t deadline = saturating_add(job.started_at.value_or(0), job.timeout_ms);
      const std::optional<int64_t> epoch =
          storage_take_over_execution(s.store(), job.id, s.owner_id(), deadline, now);
      if (!epoch) continue;  // another scheduler was first
      // Registered before handle_result so the untagged failure finds the attempt just taken over.
      s.track_in_flight(job.id, job.task_name, job.retry_count, epoch);
      throw_entry_error(
          handle_result(s, failure_of(job, fmt::format("job timed out after {}ms", job.timeout_ms), true)));
    }
  } catch (const std::exception& e) {
    log_error(kScheduler, "reap error: {}", e.what());
    return false;
  }
  return true;
}

// Claims whose owner is not live, taken over and failed. Skipped while the
// worker this scheduler runs for is in its liveness grace: the owners' last
// heartbeats may be old only because the store could not take them. False
// when the listing failed.
bool recover_orphaned_claims(Scheduler& s, int64_t now) {
  const WorkerPresence* presence = s.presence();
  // The grace is judged at the clock's current time; inside it this step counts as done, so the
  // unclaimed-job pass still runs.
  if (presence != nullptr && !presence->may_judge_liveness(s.clock().now_millis())) return true;
  std::vector<std::pair<Job, std::string>> orphans;
  try {
    std::vector<std::string> live =
        storage_list_live_workers(s.store(), saturating_sub(now, kLiveWorkerWindowMs));
    // Its own id counts as live, so this scheduler never treats its own claims as orphaned.
    live.push_back(s.owner_id());
    orphans = storage_recover_orphaned_jobs(s.store(), live, s.scope());
  } catch (const std::exception& e) {
    log_warn(kMaintenance, "recover_orphaned_jobs error: {}", e.what());
    return false;
  }
  std::map<std::string, size_t> taken_back;  // per worker that held them
  for (const auto& [job, holder] : orphans) {
    std::pair<bool, int64_t> moved;
    try {
      moved = storage_reclaim_execution(s.store(), job.id, holder, s.owner_id(), now);
    } catch (const std::exception& e) {
      log_warn(kMaintenance, "reclaim_execution failed for {}: {}", job.id, e.what());
      continue;
    }
    // When the claim did not move, the job is left alone; otherwise the second value is the epoch
    // the attempt is tracked under.
    if (!moved.first) continue;
    ++taken_back[holder];
    s.track_in_flight(job.id, job.task_name, job.retry_count, moved.second);
    const std::string error = fmt::format("worker {} died; recovering in-flight job", holder);
    const ResultEntry entry = handle_result(s, failure_of(job, error, false));
    // Unlike the timed-out pass, a handler error here is logged and the remaining orphans are
    // still processed.
    if (const auto* e = std::get_if<QueueError>(&entry)) {
      log_warn(kMaintenance, "recover_orphaned_jobs: handle_result failed for {}: {}", job.id, e->what());
    }
  }
  for (const auto& [holder, count] : taken_back) {
    log_info(kMaintenance, "[tarvel] took back {} job(s) of worker {}, which stopped answering", count, holder);
  }
  return true;
}

void recover_orphans(Scheduler& s, int64_t now) {
  // A failed orphan listing also skips the unclaimed-job pass below.
  if (!recover_orphaned_claims(s, now)) return;

  // A job left Running with no claim at all (its dispatcher died between
  // the dequeue and the claim) is invisible above; a claim insert decides
  // which scheduler fails it.
  std::vector<Job> unclaimed;
  try {
    unclaimed =
        storage_list_unclaimed_running_jobs(s.store(), saturating_sub(now, kUnclaimedRunningMs), s.scope());
  } catch (const std::exception& e) {
    log_warn(kMaintenance, "recover_orphaned_jobs error: {}", e.what());
    return;
  }
  for (const Job& job : unclaimed) {
    std::optional<int64_t> epoch;
    try {
      // Only one scheduler's claim insert succeeds; the others get no epoch and move on.
      epoch = storage_claim_execution(s.store(), job.id, s.owner_id(), now);
    } catch (const std::exception& e) {
      log_warn(kMaintenance, "reclaim_execution failed for {}: {}", job.id, e.what());
      continue;
    }
    if (!epoch) continue;
    s.track_in_flight(job.id, job.task_name, job.retry_count, epoch);
    const ResultEntry entry = handle_result(
        s, failure_of(job, fmt::format("job {} was left running without an execution claim", job.id), false));
    if (const auto* e = std::get_if<QueueError>(&entry)) {
      log_warn(kMaintenance, "recover_orphaned_jobs: handle_result failed for {}: {}", job.id, e->what());
    }
  }
}

void reap_group(Scheduler& s) {
  const int64_t now = s.clock().now_millis();
  // The three cleanups are independent: each failure is logged and the next cleanup still runs.
  try {
    storage_expire_pending_jobs(s.store(), now);
  } catch (const std::exception& e) {
    log_warn(kMaintenance, "expire_pending_jobs error: {}", e.what());
  }
  try {
    storage_reap_expired_locks(s.store(), now);
  } catch (const std::exception& e) {
    log_warn(kMaintenance, "reap_expired_locks error: {}", e.what());
  }
  try {
    storage_purge_execution_claims(s.store(), saturating_sub(now, kClaimPurgeAgeMs));
  } catch (const std::exception& e) {
    log_warn(kMaintenance, "purge_execution_claims error: {}", e.what());
  }
  // A failed timed-out pass skips orphan recovery for this tick.
  if (!reap_timed_out(s, now)) return;
  recover_orphans(s, now);
}

void dlq_auto_retry(Scheduler& s) {
  const int64_t now = s.clock().now_millis();
  // The delay is dereferenced without a check; maintenance_tick calls this only when it is set.
  // Entries that died before now minus the delay are eligible.
  const int64_t cutoff = saturating_sub(now, *s.settings().dlq_auto_retry_delay);
  const uint32_t max = s.settings().dlq_auto_retry_max;
  std::vector<DeadJobEntry> candidates;
  try {
    candidates = storage_list_dlq_retry_candidates(s.store(), cutoff, clamp_to<int32_t>(max),
                                                   s.active_queues(), s.scope(), kDlqAutoRetryBatch);
  } catch (const std::exception& e) {
    log_error(kScheduler, "dlq auto-retry error: {}", e.what());
    return;
  }
  uint64_t retried = 0;
  for (const DeadJobEntry& entry : candidates) {
    if (dlq_auto_retry_skips(entry.error)) continue;
    try {
      const std::string new_id = storage_retry_dead(s.store(), entry.id, s.scope(), s.clock().now_millis());
      log_info(kMaintenance, "dlq auto-retry: {} -> {} (attempt {}/{})", entry.id, new_id,
               saturating_add<int64_t>(entry.dlq_retry_count, 1), max);
      ++retried;
    } catch (const std::exception& e) {
      log_warn(kMaintenance, "dlq auto-retry failed for {}: {}", entry.id, e.what());
    }
  }
  if (retried > 0) log_info(kMaintenance, "dlq auto-retry: retried {} entries", retried);
}

void vacuum_jobs(Scheduler& s, MaintenanceCounters& c) {
  const int64_t now = s.clock().now_millis();
  // Zero marks a vacuum that has never run, so the first tick always vacuums.
  if (c.next_vacuum_at != 0 && now < c.next_vacuum_at) return;
  // Kept at least 1 so the stored time never falls back to the zero sentinel.
  c.next_vacuum_at = std::max<int64_t>(saturating_add(now, kJobsVacuumIntervalMs), 1);
  try {
    storage_vacuum_jobs(s.store());
  } catch (const std::exception& e) {
    log_warn(kMaintenance, "vacuum_jobs error: {}", e.what());
  }
}

}  // namespace

bool dlq_auto_retry_skips(const std::optional<std::string>& error) {
  // An entry without an error is retried; only errors that begin exactly with these two
  // case-sensitive prefixes are skipped.
  if (!error) return false;
  return error->starts_with("codel:") || error->starts_with("rate_limit:");
}

bool maintenance_tick(Scheduler& s, MaintenanceCounters& c) {
  const SchedulerSettings& settings = s.settings();
  // Each selector advances its counter every tick, whether or not its step runs.
  const bool reap = selects(c.reap_ticks, settings.reap_interval);
  const bool periodic = selects(c.periodic_ticks, settings.periodic_interval);
  const bool cleanup = selects(c.cleanup_ticks, settings.cleanup_interval);
  if (reap) reap_group(s);
  bool did_work = false;
  if (periodic) did_work = run_periodic_check(s.store(), s.scope().name(), s.clock());
  if (cleanup && s.retention_pass) {
    // The retention pass (its own election and purges) hangs here.
    try {
      s.retention_pass(s);
    } catch (const std::exception& e) {
      log_error(kScheduler, "retention pass failed: {}", e.what());
    }
  }
  // selects runs before the delay test, so the dlq counter advances even while auto-retry is off.
  if (selects(c.dlq_ticks, settings.dlq_auto_retry_interval) && settings.dlq_auto_retry_delay) {
    dlq_auto_retry(s);
  }
  vacuum_jobs(s, c);
  return did_work;
}

}  // namespace tarvel
