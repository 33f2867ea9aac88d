/*
 * Runs the periodic check: lists the schedules due now, then for each enqueues one job tied to its
 * listed occurrence, computes its next run after now and advances it. A failure in any step is
 * logged and moves on to the next schedule, leaving that schedule due for the next check; only a
 * failed listing ends the check early.
 */
#include "scheduler/periodic.h"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

#include "common/log.h"
#include "scheduler/cron.h"
#include "storage/storage_ops.h"

namespace tarvel {

namespace {

constexpr std::string_view kSchedulerTarget = "tarvel_core::scheduler";
constexpr std::string_view kMaintenanceTarget = "tarvel_core::scheduler::maintenance";

}  // namespace

int64_t next_periodic_run(std::string_view cron_expr, const std::optional<std::string>& timezone,
                          int64_t after) {
  if (timezone) return next_cron_run_in_timezone(cron_expr, after, *timezone);
  return next_cron_run_utc(cron_expr, after);
}

EnqueueOptions periodic_job(const PeriodicEntry& entry, int64_t now,
                            const std::optional<std::string>& namespace_) {
  EnqueueOptions o;
  o.task_name = entry.task_name;
  if (entry.args) o.payload = *entry.args;
  o.queue = entry.queue;
  o.priority = 0;
  o.scheduled_at = now;
  o.max_retries = kPeriodicJobRetries;
  o.timeout_ms = kPeriodicJobTimeoutMs;
  // Keyed on the listed occurrence, not on now: with next_run 60000, every scheduler that lists
  // this firing builds "periodic:nightly:60000", so only one job is inserted.
  o.unique_key = fmt::format("periodic:{}:{}", entry.name, entry.next_run);
  o.namespace_ = namespace_;
  return o;
}

PeriodicCheckCounts periodic_check(const Storage& storage, const std::optional<std::string>& namespace_,
                                   const Clock& clock) {
  PeriodicCheckCounts counts;
  const int64_t now = clock.now_millis();
  std::vector<PeriodicEntry> due;
  try {
    due = storage_list_due_periodic(storage, now);
  } catch (const std::exception& e) {
    log_error(kSchedulerTarget, "periodic check error: {}", e.what());
    // Returned with listed false and due 0, so the caller can tell a failed listing from an empty
    // one.
    return counts;
  }
  counts.listed = true;
  counts.due = static_cast<int>(due.size());

  for (const PeriodicEntry& entry : due) {
    try {
      storage_enqueue_unique(storage, periodic_job(entry, now, namespace_), now);
    } catch (const std::exception& e) {
      log_error(kMaintenanceTarget, "failed to enqueue periodic task '{}': {}", entry.name, e.what());
      continue;
    }
    int64_t next_run = 0;
    try {
      next_run = next_periodic_run(entry.cron_expr, entry.timezone, now);
    } catch (const std::exception& e) {
      log_error(kMaintenanceTarget, "failed to compute next run for '{}': {}", entry.name, e.what());
      // The job is already enqueued but the schedule is not advanced, so the next check lists the
      // same next_run and its enqueue finds this job under the same key.
      continue;
    }
    try {
      // Passing the listed next_run makes this a compare-and-set; false means the schedule changed
      // since the listing.
      if (storage_update_periodic_schedule(storage, entry.name, now, next_run, entry.next_run)) {
        ++counts.advanced;
      } else {
        log_debug(kMaintenanceTarget, "schedule '{}' was advanced past {} elsewhere", entry.name,
                  entry.next_run);
      }
    } catch (const std::exception& e) {
      log_error(kMaintenanceTarget, "failed to update schedule for '{}': {}", entry.name, e.what());
    }
  }
  return counts;
}

bool run_periodic_check(const Storage& storage, const std::optional<std::string>& namespace_,
                        const Clock& clock) {
  return periodic_check(storage, namespace_, clock).listed;
}

}  // namespace tarvel
