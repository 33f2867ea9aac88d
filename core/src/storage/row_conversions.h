// Row and reply conversions shared by the storage backends.
//
// Most of what a backend reads moves into its record field for field; these
// are the rules that are not plain moves: which columns a listing leaves out
// and what the record holds instead, how out-of-range codes and text flags
// read, the per-item rules of a few Redis scans, and the filters and pages
// the Redis backend applies in memory. Every list conversion keeps the order
// of its input and drops nothing its rule does not drop. None of them fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/job.h"
#include "storage/records.h"
#include "storage/rows.h"

namespace tarvel {

// ---- SQL rows -------------------------------------------------------------

// An archived listing row as a Job. This is the one decoder of the columns
// every job row holds, live or archived, whole or listed: a status code
// outside 0..5 reads as Pending, cancel_requested is any non-zero integer,
// the rest moves over. What the row lacks keeps Job's defaults: empty
// payload, no result, has_deps false, no debounce_key (the archive keeps
// neither of the last two).
Job job_from_archived_list_row(ArchivedJobListRow row);

// A listing row as a Job: as above, with has_deps and debounce_key as stored.
Job job_from_list_row(JobListRow row);

// A dead-letter listing row as an entry: empty payload, shed false, no job
// metadata; everything else moved.
DeadJobEntry dead_job_entry_from_list_row(DeadLetterListRow row);

// A job_steps row as a recorded step: Sleep exactly when the kind text is
// "sleep"; the row's id, namespace and result_len are not carried.
StepRecord step_record_from_row(JobStepRow row);

// A subscription row (or the Redis subscription document) as a record: Log
// exactly when the mode text is "log".
SubscriptionRecord subscription_from_row(SubscriptionRow row);

// A topics row as a declared topic: Log exactly when the mode text is "log".
DeclaredTopic declared_topic_from_row(TopicRow row);

std::vector<Job> collect_job_rows(std::vector<JobListRow> rows);
std::vector<Job> collect_job_rows(std::vector<ArchivedJobListRow> rows);
std::vector<DeadJobEntry> collect_dead_letter_rows(std::vector<DeadLetterListRow> rows);
std::vector<StepRecord> collect_job_step_rows(std::vector<JobStepRow> rows);
std::vector<SubscriptionRecord> collect_subscription_rows(std::vector<SubscriptionRow> rows);
std::vector<DeclaredTopic> collect_topic_rows(std::vector<TopicRow> rows);

// Orphan recovery: each row's Job (as job_from_list_row) with the worker id
// the claim map holds for its id, or empty text when the map has none.
std::vector<std::pair<Job, std::string>> collect_orphan_rows(
    std::vector<JobListRow> rows, const std::unordered_map<std::string, std::string>& claims);

// Backlog entries keyed by (topic, subscription_name), one per subscription,
// every count 0 and no oldest age, to be filled from the count rows. A later
// record with the same key replaces the earlier entry and resets it.
using BacklogKey = std::pair<std::string, std::string>;
std::map<BacklogKey, SubscriptionBacklog> seed_backlog_entries(
    const std::vector<SubscriptionRecord>& subscriptions);

// The backlog entry of one subscription with every count at 0.
SubscriptionBacklog empty_backlog(const SubscriptionRecord& subscription);

// The debounced enqueue's pick among the pending rows its lookup found: the
// first row, in the lookup's order, whose id is not claimed; nullptr when
// every row is claimed or there are none.
const JobListRow* pick_debounce_reuse(const std::vector<JobListRow>& rows,
                                      const std::unordered_set<std::string>& claimed);

// ---- Redis replies ----------------------------------------------------------

// The subscription documents of one topic that the listing returns: only the
// active ones, as records.
std::vector<SubscriptionRecord> active_topic_subscriptions(std::vector<SubscriptionRow> entries);

// A sorted-set score text as whole milliseconds: a text that is not a number
// counts as 0, a value at or above 2^63 as the largest int64 (and at or below
// -2^63 as the smallest); fractions truncate toward zero.
int64_t score_to_millis(std::string_view score);

// The Redis backlog figures: the subscription at position i takes counts
// 3i, 3i+1 and 3i+2 (pending, running, dead; a count missing from a short
// reply reads as 0) and, when oldest_scores[i] holds the score of its oldest
// pending member, the age now - score, never below 0.
std::vector<SubscriptionBacklog> backlog_from_redis_counts(
    const std::vector<SubscriptionRecord>& subscriptions, const std::vector<int64_t>& counts,
    const std::vector<std::optional<std::string>>& oldest_scores, int64_t now);

// Whether a topic stream entry has expired: its "expires_at" field is
// present, is an integer, and is not later than now.
bool topic_entry_expired(const std::optional<std::string>& expires_at, int64_t now);

// The ids of the expired entries among (id, "expires_at" field) pairs.
std::vector<std::string> expired_topic_entry_ids(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& entries, int64_t now);

// The entry ids every subscription has acknowledged: each delivery map holds
// exactly "acked" under the id. With no subscriptions every entry qualifies.
std::vector<std::string> acked_topic_entry_ids(
    const std::vector<std::string>& entry_ids,
    const std::vector<std::unordered_map<std::string, std::string>>& delivery_maps);

// The live workers among (id, last_heartbeat) pairs: a heartbeat present and
// at or after the cutoff. A worker without a heartbeat is never live.
std::vector<std::string> filter_live_workers(
    std::vector<std::pair<std::string, std::optional<int64_t>>> workers, int64_t cutoff);

// One offset page: skip `offset` items, then keep at most `limit`. Negative
// values count as 0.
template <typename T>
std::vector<T> page_offset_limit(std::vector<T> items, int64_t offset, int64_t limit) {
  uint64_t skip = offset > 0 ? static_cast<uint64_t>(offset) : 0;
  uint64_t take = limit > 0 ? static_cast<uint64_t>(limit) : 0;
  if (skip >= items.size()) return {};
  auto first = items.begin() + static_cast<std::ptrdiff_t>(skip);
  uint64_t left = items.size() - skip;
  auto last = first + static_cast<std::ptrdiff_t>(take < left ? take : left);
  return std::vector<T>(std::make_move_iterator(first), std::make_move_iterator(last));
}

// The dead-letter listings' page (page_offset_limit over entries).
std::vector<DeadJobEntry> page_dead_letter_entries(std::vector<DeadJobEntry> entries,
                                                   int64_t offset, int64_t limit);

// The keyset step of the Redis dead-letter and archive listings: the ids that
// sort strictly before the bound, byte-wise (a proper prefix first).
std::vector<std::string> ids_before_bound(std::vector<std::string> ids, std::string_view bound);

}  // namespace tarvel
