// Row conversions of the SQL stores.
//
// Most of what a store reads moves into its record field for field; these
// are the rules that are not plain moves: which columns a listing leaves out
// and what the record holds instead, and how out-of-range codes and text
// flags read. Every list conversion keeps the order of its input and drops
// nothing its rule does not drop. None of them fails.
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

#include "model/job.h"
#include "model/records.h"
#include "model/rows.h"

namespace tarvel {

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

}  // namespace tarvel
