// Row conversions of the SQL stores: what is left once a row has been read
// into its record (storage/sql/row_reader.h reads records directly through
// column mappings, with the codecs for status codes, integer flags and mode
// and kind texts; storage/statements/ declares which columns a listing
// leaves out and what the record holds instead).
//
// These are the steps over records that are not a decode: orphan recovery's
// pairing with claims, the backlog seed and the debounce pick. Every list
// conversion keeps the order of its input and drops nothing its rule does
// not drop. None of them fails.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/job.h"
#include "model/records.h"

namespace tarvel {

// Orphan recovery: each job with the worker id the claim map holds for its
// id, or empty text when the map has none.
std::vector<std::pair<Job, std::string>> collect_orphan_rows(
    std::vector<Job> jobs, const std::unordered_map<std::string, std::string>& claims);

// Backlog entries keyed by (topic, subscription_name), one per subscription,
// every count 0 and no oldest age, to be filled from the count rows. A later
// record with the same key replaces the earlier entry and resets it.
using BacklogKey = std::pair<std::string, std::string>;
std::map<BacklogKey, SubscriptionBacklog> seed_backlog_entries(
    const std::vector<SubscriptionRecord>& subscriptions);

// The backlog entry of one subscription with every count at 0.
SubscriptionBacklog empty_backlog(const SubscriptionRecord& subscription);

// The debounced enqueue's pick among the pending jobs its lookup found: the
// first job, in the lookup's order, whose id is not claimed; nullptr when
// every job is claimed or there are none.
const Job* pick_debounce_reuse(const std::vector<Job>& jobs, const std::unordered_set<std::string>& claimed);

}  // namespace tarvel
