/*
 * Filters a polled batch through each queue's CoDel state under one lock. Jobs on queues without
 * settings, or not chosen for shedding, are returned in their order. Each shed job is written to
 * the dead-letter queue with a reason and the codel marker, logged and reported to the callback.
 */
#include <fmt/format.h>

#include "common/checked.h"
#include "common/log.h"
#include "scheduler/scheduler.h"
#include "storage/storage_ops.h"

namespace tarvel {

namespace {
constexpr std::string_view kPoller = "tarvel_core::scheduler::poller";
constexpr std::string_view kCodelMarker = R"({"codel":true})";
}  // namespace

std::vector<Job> Scheduler::codel_admit(std::vector<Job> jobs, int64_t now,
                                        const std::function<void(const std::string&)>& on_shed) {
  // When no queue has CoDel settings, the batch passes through untouched and the lock is not
  // taken.
  if (codel_settings_.empty()) return jobs;
  std::lock_guard<std::mutex> lock(codel_mutex_);
  std::vector<Job> kept;
  kept.reserve(jobs.size());
  for (Job& job : jobs) {
    auto settings = codel_settings_.find(job.queue);
    if (settings == codel_settings_.end()) {
      kept.push_back(std::move(job));
      continue;
    }
    const int64_t sojourn = codel_sojourn(now, job.scheduled_at);
    // The state moves before the dead-letter write, so the shed rate does
    // not depend on whether the moves succeed.
    if (!codel_should_shed(codel_states_[job.queue], settings->second, sojourn, now)) {
      kept.push_back(std::move(job));
      continue;
    }
    const std::string reason =
        fmt::format("codel: sojourn {}ms exceeded target {}ms under sustained overload", sojourn,
                    settings->second.target_ms);
    // The claim names this worker and the job's retry count as uint32_t.
    const AttemptClaim claim{owner_id_, clamp_to<uint32_t>(job.retry_count), std::nullopt};
    storage_shed_to_dead_letter(store_, job, reason, kCodelMarker, claim, now);
    log_warn(kPoller, "codel shed {} on queue '{}' (sojourn {}ms)", job.id, job.queue, sojourn);
    if (on_shed) on_shed(job.id);
  }
  return kept;
}

}  // namespace tarvel
