// Batch and list conversions applied element by element, once, so that the
// three backends convert alike: the new jobs of a batch and their dependency
// lists, the sources of their jobs rows, the per-batch namespace index,
// claim rows and claim outcomes.
//
// Unless a comment says otherwise a conversion keeps the order of its input,
// makes exactly one output per input and cannot fail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/enqueue_options.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/records.h"

namespace tarvel {

// What a new job's `jobs` row is written from: the job and the publication
// pair its notes name, both borrowed (they must outlive the row). Which
// columns the row holds and how each is written is the jobs statements'
// business (storage/statements/jobs_statements.h: new_job_insert_values).
struct NewJobRow {
  const Job* job = nullptr;
  const std::optional<TopicSubscription>* pair = nullptr;
};

NewJobRow new_job_row(const Job& job, const std::optional<TopicSubscription>& pair);
// The row borrows: refuse temporaries that would leave it dangling.
NewJobRow new_job_row(Job&&, const std::optional<TopicSubscription>&) = delete;
NewJobRow new_job_row(const Job&, std::optional<TopicSubscription>&&) = delete;

// new_job_row on each position of the two lists, zipped.
std::vector<NewJobRow> new_job_rows(const std::vector<Job>& jobs,
                                    const std::vector<std::optional<TopicSubscription>>& pairs);

// new_job_from_options on each request, in order.
std::vector<Job> jobs_from_enqueue_options(std::vector<EnqueueOptions> options, int64_t now);

// A copy of each request's depends_on.
std::vector<std::vector<std::string>> collect_batch_dependencies(const std::vector<EnqueueOptions>& options);

// topic_subscription_from_metadata on each job's notes.
std::vector<std::optional<TopicSubscription>> collect_batch_topic_subscriptions(const std::vector<Job>& jobs);

// Job id to namespace for every job of a batch. Built before any dependency
// is examined, so a batch job may depend on a later one.
using BatchNamespaceIndex = std::unordered_map<std::string, std::optional<std::string>>;
BatchNamespaceIndex index_batch_job_namespaces(const std::vector<Job>& jobs);

// How a dependency of a batch job relates to the batch: not in it (the
// backend looks it up in storage), in it with the same namespace (accepted
// without reading storage; both absent counts as the same), or in it with
// another namespace (the whole batch fails).
enum class BatchDependency { NotInBatch, SameNamespace, OtherNamespace };
BatchDependency classify_batch_dependency(const BatchNamespaceIndex& index, const std::string& dependency_id,
                                          const std::optional<std::string>& dependent_namespace);

// New jobs paired with a copy of their dependency lists, for the idempotent
// batch enqueue of a topic publish.
std::vector<std::pair<Job, std::vector<std::string>>> idempotent_delivery_jobs(
    std::vector<EnqueueOptions> options, int64_t now);

// A copy of each job's id.
std::vector<std::string> collect_job_row_ids(const std::vector<Job>& jobs);

// A copy of each pair's first text.
std::vector<std::string> collect_pair_keys(const std::vector<std::pair<std::string, std::string>>& pairs);

// Each job's id, borrowed from the jobs.
std::vector<std::string_view> dequeued_ids(const std::vector<Job>& jobs);

// A copy of the topic beside each subscription name.
std::vector<std::pair<std::string, std::string>> subscription_pairs(const std::string& topic,
                                                                    std::vector<std::string> names);

// One `execution_claims` row.
struct ExecutionClaimRow {
  std::string job_id;
  std::string worker_id;
  int64_t claimed_at = 0;
  // Non-negative: a 64-bit draw shifted right by one bit.
  int64_t epoch = 0;

  bool operator==(const ExecutionClaimRow&) const = default;
};

// A claim row per id, each with a fresh random epoch, the owner and the
// claim instant.
std::vector<ExecutionClaimRow> build_claim_rows(const std::vector<std::string>& ids, std::string_view owner,
                                                int64_t claimed_at);

// A job a dequeue took, with the epoch of the claim it wrote for it in the
// same unit, or none when another claim already held the job.
struct ClaimedJob {
  Job job;
  std::optional<int64_t> epoch;

  bool operator==(const ClaimedJob&) const = default;
};

// The outcome of one execution claim: granted with its epoch, or not granted
// (the empty outcome, epoch 0).
struct ClaimOutcome {
  bool granted = false;
  int64_t epoch = 0;

  bool operator==(const ClaimOutcome&) const = default;
};

// Per id in request order, the outcome the claim transaction recorded for it,
// or the empty outcome when it recorded none.
std::vector<ClaimOutcome> claim_outcomes_in_order(
    const std::vector<std::string>& ids, const std::unordered_map<std::string, ClaimOutcome>& outcomes);

// The answer of a lookup of many jobs by id, one per id in the order of
// `ids` (an id twice answered twice): its live job, else its archived one,
// when `scope` admits that job's namespace (a live job outside it hides its
// id's archived copy, as a lookup of one job does). `read_archived` is
// called once with the ids no live job answered, in `ids` order, and not
// at all when every id was; it returns the archived jobs it found.
// `Record` is a job or a part of one that holds its `id` and `namespace_`.
template <class Record>
std::vector<std::optional<Record>> records_in_id_order(
    std::span<const std::string> ids, std::vector<Record> live,
    const std::function<std::vector<Record>(const std::vector<std::string>&)>& read_archived,
    const NamespaceScope& scope) {
  std::unordered_map<std::string, Record> by_id;
  auto keep = [&by_id](std::vector<Record>& records) {
    for (Record& record : records) {
      std::string id = record.id;
      by_id.emplace(std::move(id), std::move(record));
    }
  };
  keep(live);
  std::vector<std::string> not_live;
  for (const std::string& id : ids) {
    if (!by_id.contains(id)) not_live.push_back(id);
  }
  if (!not_live.empty()) {
    std::vector<Record> archived = read_archived(not_live);
    keep(archived);
  }
  std::vector<std::optional<Record>> found(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = by_id.find(ids[i]);
    if (it != by_id.end() && scope.admits(it->second.namespace_)) found[i] = it->second;
  }
  return found;
}

inline std::vector<std::optional<Job>> jobs_in_id_order(
    std::span<const std::string> ids, std::vector<Job> live,
    const std::function<std::vector<Job>(const std::vector<std::string>&)>& read_archived,
    const NamespaceScope& scope) {
  return records_in_id_order<Job>(ids, std::move(live), read_archived, scope);
}

}  // namespace tarvel
