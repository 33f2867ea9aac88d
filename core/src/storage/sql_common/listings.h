// The SQL stores' side of ListingOps (storage/ops/listings.h), written once
// for SQLite and PostgreSQL. Nothing here writes, and nothing runs in a
// transaction.
//
// Live jobs (Pending, Running) are rows of `jobs`, finished ones of
// `archived_jobs` (archive.h):
//   - a status filter reads the one table that can hold the status;
//   - no status filter reads both and merges them in memory. Each side comes
//     in its statement's order (ORDER BY created_at DESC, id DESC); an offset
//     page then sorts stably by created_at, the live rows first, and a keyset
//     page orders and cuts the two halves, both already after the cursor.
// The two reads of a merge run one after the other on their own pooled
// connections, so they are not one snapshot.
//
// Counts read both tables on one connection (GROUP BY status, and queue for
// the per-queue form) and add the two counts of a status.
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

// ListingOps::list_jobs. Without a status each table is read up to
// limit + offset rows (saturating; 0 when the sum is not positive), and the
// page is cut from the merge.
std::vector<Job> sql_list_jobs_filtered(const SqlStore& store, const JobsListing& filter,
                                        int64_t limit, int64_t offset);

// ListingOps::list_jobs_after: without a status, up to `limit` rows of each
// table.
std::vector<Job> sql_list_jobs_filtered_after(const SqlStore& store, const JobsListing& filter,
                                              int64_t limit);

// ListingOps::list_archived and list_archived_after: one SELECT of
// `archived_jobs` each.
std::vector<Job> sql_list_archived(const SqlStore& store, int64_t limit, int64_t offset,
                                   const NamespaceScope& scope);
std::vector<Job> sql_list_archived_after(const SqlStore& store, int64_t limit,
                                         const std::optional<KeysetCursor>& cursor,
                                         const NamespaceScope& scope);

// ListingOps::stats, stats_by_queue and stats_all_queues.
QueueStats sql_stats(const SqlStore& store, const NamespaceScope& scope);
QueueStats sql_stats_by_queue(const SqlStore& store, std::string_view queue, const NamespaceScope& scope);
std::map<std::string, QueueStats> sql_stats_all_queues(const SqlStore& store, const NamespaceScope& scope);

// ListingOps::count_pending_by_queue: one COUNT over `jobs`.
int64_t sql_count_pending_by_queue(const SqlStore& store, std::string_view queue);

}  // namespace tarvel
