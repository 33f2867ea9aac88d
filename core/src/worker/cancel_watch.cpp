/*
 * Reads storage for cancel requests on the jobs the scheduler holds, and hands each newly flagged
 * attempt to the delivery callback once. poll() snapshots the in-flight set, prunes remembered
 * deliveries, makes one batched read and then delivers. run() drives poll() on the scheduler's
 * clock.
 */
#include "worker/cancel_watch.h"

#include <map>
#include <vector>

#include "common/log.h"
#include "storage/storage_ops.h"
#include "worker/scheduler_loop.h"

namespace tarvel {

CancelWatch::CancelWatch(Scheduler& scheduler, CancelDelivery deliver)
    : scheduler_(scheduler), deliver_(std::move(deliver)) {}

size_t CancelWatch::poll() {
  const std::vector<std::pair<std::string, InFlightEntry>> held = scheduler_.in_flight_entries();
  if (held.empty()) {
    delivered_.clear();
    return 0;
  }
  std::map<std::string, const InFlightEntry*, std::less<>> by_id;
  std::vector<std::string> ids;
  ids.reserve(held.size());
  for (const auto& [job_id, entry] : held) {
    by_id.emplace(job_id, &entry);
    ids.push_back(job_id);
  }
  // Forgets deliveries whose job left the set or now runs another attempt, so a retried attempt is
  // delivered afresh.
  std::erase_if(delivered_, [&](const std::pair<std::string, int32_t>& d) {
    auto it = by_id.find(d.first);
    return it == by_id.end() || it->second->attempt != d.second;
  });

  std::vector<std::string> flagged;
  try {
    flagged = storage_cancel_requested_among(scheduler_.store(), ids);
    // A success ends a run of failures, so the next failure is logged again.
    failing_ = false;
  } catch (const std::exception& e) {
    if (!failing_) {
      log_warn(kWorkerLogTarget, "cancel watch could not read the cancel requests of {} job(s): {}", ids.size(),
               e.what());
    }
    failing_ = true;
    return 0;
  }

  size_t delivered = 0;
  for (const std::string& job_id : flagged) {
    auto it = by_id.find(job_id);
    if (it == by_id.end()) continue;
    const InFlightEntry& entry = *it->second;
    std::pair<std::string, int32_t> attempt{job_id, entry.attempt};
    if (delivered_.contains(attempt)) continue;
    // An attempt the request did not reach is not recorded, so the next poll offers it again.
    if (!deliver_(job_id, entry.attempt)) continue;
    log_info(kWorkerLogTarget, "[tarvel] Task {}[{}] was asked to stop; the request reached attempt {}",
             entry.task_name, job_id, entry.attempt + 1);
    delivered_.insert(std::move(attempt));
    ++delivered;
  }
  return delivered;
}

void CancelWatch::run(const StopFlag& stop) {
  const Clock& clock = scheduler_.clock();
  Clock::TimePoint next = clock.monotonic_now() + kCancelWatchPeriod;
  while (stop.sleep_until(clock, next)) {
    // An early wake only sleeps again; a poll waits for the full period.
    if (clock.monotonic_now() < next) continue;  // woken early
    poll();
    next = clock.monotonic_now() + kCancelWatchPeriod;
  }
}

}  // namespace tarvel
