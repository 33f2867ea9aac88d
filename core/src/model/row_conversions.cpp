/*
 * Record-level steps for the SQL stores: pairing recovered jobs with their claiming worker,
 * seeding backlog entries per subscription, and picking an unclaimed job for debounce reuse.
 */
#include "model/row_conversions.h"

namespace tarvel {

std::vector<std::pair<Job, std::string>> collect_orphan_rows(
    std::vector<Job> jobs, const std::unordered_map<std::string, std::string>& claims) {
  std::vector<std::pair<Job, std::string>> out;
  out.reserve(jobs.size());
  for (auto& job : jobs) {
    auto it = claims.find(job.id);
    // A job with no claim gets an empty worker id rather than being dropped, so the output is as
    // long as the input.
    std::string worker = it != claims.end() ? it->second : std::string();
    out.emplace_back(std::move(job), std::move(worker));
  }
  return out;
}

SubscriptionBacklog empty_backlog(const SubscriptionRecord& subscription) {
  SubscriptionBacklog entry;
  entry.subscription = subscription;
  return entry;
}

std::map<BacklogKey, SubscriptionBacklog> seed_backlog_entries(
    const std::vector<SubscriptionRecord>& subscriptions) {
  std::map<BacklogKey, SubscriptionBacklog> entries;
  for (const auto& sub : subscriptions) {
    // insert_or_assign lets the last duplicate (topic, name) win with a fresh zeroed entry.
    entries.insert_or_assign(BacklogKey(sub.topic, sub.subscription_name), empty_backlog(sub));
  }
  return entries;
}

const Job* pick_debounce_reuse(const std::vector<Job>& jobs, const std::unordered_set<std::string>& claimed) {
  for (const auto& job : jobs) {
    // The result points into jobs and is valid only while that vector lives unchanged.
    if (!claimed.contains(job.id)) return &job;
  }
  return nullptr;
}

}  // namespace tarvel
