// The read side of the job store on both SQL stores: job listings (offset
// and keyset pages), archive listings, status counts and the pending count
// of a queue. Nothing here writes, and nothing runs in a transaction.
//
// Live jobs (pending, running) sit in `jobs`, finished ones in
// `archived_jobs` (archive.h), so a complete view reads both:
//   - a status filter picks the one table that can hold the status: Pending
//     and Running read `jobs`, the four final statuses `archived_jobs`;
//   - no status filter reads both and merges them in memory, newest
//     created_at first. Offset pages sort stably (on equal created_at the
//     live job comes first, each side in its statement's order, which breaks
//     ties by id descending); keyset pages order by (created_at, id)
//     descending, ids compared byte by byte.
// The two reads of a merge run one after the other on their own pooled
// connections, so they are not one snapshot: a job archived in between can
// show twice or not at all.
//
// Counts read both tables on one connection and add the two counts of a
// status: a finished job still waiting in `jobs` for the bulk archive counts
// once, in whichever table holds it.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/queue_stats.h"
#include "storage/sql_common/sql_store.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

// An offset page of jobs matching `filter` (its cursor is ignored). Listed
// jobs carry no payload and no result. Without a status each table is read
// up to limit + offset rows (saturating; 0 when the sum is not positive).
std::vector<Job> sql_list_jobs_filtered(const SqlStore& store, const JobsListing& filter,
                                        int64_t limit, int64_t offset);

// A keyset page: the jobs strictly after `filter.cursor` (when given) in
// (created_at, id) descending order, at most `limit`. A limit below 1 runs
// no statement.
std::vector<Job> sql_list_jobs_filtered_after(const SqlStore& store, const JobsListing& filter,
                                              int64_t limit);

// Archived jobs newest completion first (ties by id descending), broad
// namespace rule. The keyset form continues strictly after the cursor
// (completed_at, id); a limit below 1 runs no statement.
std::vector<Job> sql_list_archived(const SqlStore& store, int64_t limit, int64_t offset,
                                   const NamespaceScope& scope);
std::vector<Job> sql_list_archived_after(const SqlStore& store, int64_t limit,
                                         const std::optional<KeysetCursor>& cursor,
                                         const NamespaceScope& scope);

// Status counts over every job, or over one queue; broad namespace rule.
QueueStats sql_stats(const SqlStore& store, const NamespaceScope& scope);
QueueStats sql_stats_by_queue(const SqlStore& store, std::string_view queue, const NamespaceScope& scope);

// Status counts per queue: a queue is present as soon as either table holds
// a row of it (with zero counts when all its rows carry unknown codes).
std::map<std::string, QueueStats> sql_stats_all_queues(const SqlStore& store, const NamespaceScope& scope);

// The pending jobs of one queue, in every namespace.
int64_t sql_count_pending_by_queue(const SqlStore& store, std::string_view queue);

}  // namespace tarvel
