/*
 * Helpers that reshape a batch of enqueue options and jobs into the vectors, namespace index and
 * claim rows that storage writes, most of them returning a vector parallel to their input by
 * index.
 */
#include "model/batch.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/rng.h"
#include "model/enqueue_options.h"
#include "model/job_metadata.h"

namespace tarvel {

NewJobRow new_job_row(const Job& job, const std::optional<TopicSubscription>& pair) {
  // The row holds the addresses of job and pair, so both must outlive it.
  return NewJobRow{&job, &pair};
}

std::vector<NewJobRow> new_job_rows(const std::vector<Job>& jobs,
                                    const std::vector<std::optional<TopicSubscription>>& pairs) {
  // Unequal lengths are cut to the shorter; the extra jobs or pairs get no row.
  size_t n = std::min(jobs.size(), pairs.size());
  std::vector<NewJobRow> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) rows.push_back(new_job_row(jobs[i], pairs[i]));
  return rows;
}

std::vector<Job> jobs_from_enqueue_options(std::vector<EnqueueOptions> options, int64_t now) {
  std::vector<Job> jobs;
  jobs.reserve(options.size());
  // Each option is moved into its job, so `options` is consumed; jobs[i] comes from options[i].
  for (auto& o : options) jobs.push_back(new_job_from_options(std::move(o), now));
  return jobs;
}

std::vector<std::vector<std::string>> collect_batch_dependencies(const std::vector<EnqueueOptions>& options) {
  std::vector<std::vector<std::string>> deps;
  deps.reserve(options.size());
  // Copies each dependency list, giving a vector parallel to options; an option without
  // dependencies contributes an empty list.
  for (const auto& o : options) deps.push_back(o.depends_on);
  return deps;
}

std::vector<std::optional<TopicSubscription>> collect_batch_topic_subscriptions(
    const std::vector<Job>& jobs) {
  std::vector<std::optional<TopicSubscription>> pairs;
  pairs.reserve(jobs.size());
  for (const auto& job : jobs) pairs.push_back(topic_subscription_from_metadata(job.notes));
  return pairs;
}

BatchNamespaceIndex index_batch_job_namespaces(const std::vector<Job>& jobs) {
  BatchNamespaceIndex index;
  index.reserve(jobs.size());
  // insert_or_assign lets a later job with a repeated id replace the earlier one's namespace.
  for (const auto& job : jobs) index.insert_or_assign(job.id, job.namespace_);
  return index;
}

BatchDependency classify_batch_dependency(const BatchNamespaceIndex& index, const std::string& dependency_id,
                                          const std::optional<std::string>& dependent_namespace) {
  auto it = index.find(dependency_id);
  if (it == index.end()) return BatchDependency::NotInBatch;
  // Namespaces compare as optionals: two absent namespaces count as the same, an absent and a
  // present one as different.
  return it->second == dependent_namespace ? BatchDependency::SameNamespace : BatchDependency::OtherNamespace;
}

std::vector<std::pair<Job, std::vector<std::string>>> idempotent_delivery_jobs(
    std::vector<EnqueueOptions> options, int64_t now) {
  std::vector<std::pair<Job, std::vector<std::string>>> out;
  out.reserve(options.size());
  for (auto& o : options) {
    // Copied before the next line, because `o` is moved from there.
    std::vector<std::string> deps = o.depends_on;
    out.emplace_back(new_job_from_options(std::move(o), now), std::move(deps));
  }
  return out;
}

std::vector<std::string> collect_job_row_ids(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (const auto& job : jobs) ids.push_back(job.id);
  return ids;
}

std::vector<std::string> collect_pair_keys(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> keys;
  keys.reserve(pairs.size());
  for (const auto& p : pairs) keys.push_back(p.first);
  return keys;
}

std::vector<std::string_view> dequeued_ids(const std::vector<Job>& jobs) {
  std::vector<std::string_view> ids;
  ids.reserve(jobs.size());
  // The views point into the jobs' id strings and dangle once `jobs` is destroyed or its ids
  // change.
  for (const auto& job : jobs) ids.emplace_back(job.id);
  return ids;
}

std::vector<std::pair<std::string, std::string>> subscription_pairs(const std::string& topic,
                                                                    std::vector<std::string> names) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(names.size());
  // The topic is copied into every pair; each name is moved out of `names`.
  for (auto& name : names) pairs.emplace_back(topic, std::move(name));
  return pairs;
}

std::vector<ExecutionClaimRow> build_claim_rows(const std::vector<std::string>& ids, std::string_view owner,
                                                int64_t claimed_at) {
  std::vector<ExecutionClaimRow> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) {
    // Every row shares owner and claimed_at but draws its own random epoch.
    rows.push_back(ExecutionClaimRow{id, std::string(owner), claimed_at, random_epoch()});
  }
  return rows;
}

std::vector<ClaimOutcome> claim_outcomes_in_order(
    const std::vector<std::string>& ids, const std::unordered_map<std::string, ClaimOutcome>& outcomes) {
  std::vector<ClaimOutcome> ordered;
  ordered.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = outcomes.find(id);
    // An id with no entry in outcomes gets a default ClaimOutcome, and a repeated id gets the same
    // outcome again.
    ordered.push_back(it != outcomes.end() ? it->second : ClaimOutcome{});
  }
  return ordered;
}

}  // namespace tarvel
