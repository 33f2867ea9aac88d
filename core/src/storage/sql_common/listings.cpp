/*
 * Serves job listings and per-status counts over the two tables that hold jobs: `jobs` for Pending
 * and Running, `archived_jobs` for the rest. A status filter picks the one table through
 * live_status. Without one, both are read, concatenated live-first, and cut in memory. Counts fold
 * rows of both tables into QueueStats slots with saturating adds. read_live and read_archived
 * differ only in the row mapping they apply.
 */
#include "storage/sql_common/listings.h"

#include <algorithm>

#include "common/checked.h"
#include "storage/statements/archived_jobs_statements.h"

namespace tarvel {

namespace st = statements;

namespace {

// Pending and Running live in `jobs`; every other status only in the archive.
bool live_status(JobStatus status) {
  return status == JobStatus::Pending || status == JobStatus::Running;
}

std::vector<Job> read_live(const SqlStore& store, const sql::Statement& stmt) {
  PooledConnection conn = store.checkout();
  return conn->load(stmt, st::kJobListRow);
}

std::vector<Job> read_archived(const SqlStore& store, const sql::Statement& stmt) {
  PooledConnection conn = store.checkout();
  return conn->load(stmt, st::kArchivedJobListRow);
}

void add_counts(QueueStats& stats, int32_t code, int64_t count) {
  // count_of yields null for a code with no slot, and such rows are dropped. The add saturates
  // because the same status can arrive from both tables.
  if (int64_t* slot = stats.count_of(code)) *slot = saturating_add(*slot, count);
}

QueueStats counts(const SqlStore& store, const std::optional<std::string>& queue,
                  const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  QueueStats stats;
  // Both count queries run one after the other on this connection, not in a transaction.
  for (const auto& row : conn->load<st::StatusCount>(st::count_jobs_by_status(store.dialect, queue, scope))) {
    add_counts(stats, row.status, row.count);
  }
  for (const auto& row :
       conn->load<st::StatusCount>(st::count_archived_jobs_by_status(store.dialect, queue, scope))) {
    add_counts(stats, row.status, row.count);
  }
  return stats;
}

}  // namespace

std::vector<Job> sql_list_jobs_filtered(const SqlStore& store, const JobsListing& filter, int64_t limit,
                                        int64_t offset) {
  if (filter.status) {
    // With a status, limit and offset go to the statement unchanged.
    return live_status(*filter.status)
               ? read_live(store, st::select_jobs_listing(store.dialect, filter, limit, offset))
               : read_archived(store,
                               st::select_archived_jobs_filtered(store.dialect, filter, limit, offset));
  }
  // Each table must supply enough rows to cover the page after the merge. For limit 10 and offset
  // 20, each reads up to 30 rows; the merge holds up to 60, and the page is items 20 to 29.
  int64_t fetch = saturating_add(limit, offset);
  if (fetch < 1) fetch = 0;
  std::vector<Job> jobs = read_live(store, st::select_jobs_listing(store.dialect, filter, fetch, 0));
  std::vector<Job> archived =
      read_archived(store, st::select_archived_jobs_filtered(store.dialect, filter, fetch, 0));
  std::move(archived.begin(), archived.end(), std::back_inserter(jobs));
  // Stable: on equal created_at the live job stays first.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
  const auto size = static_cast<int64_t>(jobs.size());
  // A negative offset clamps to 0 and one past the end to the size, and a non-positive limit gives
  // an empty page. With 25 rows, offset 20 and limit 10, start is 20 and end is 25.
  const int64_t start = std::min(std::max<int64_t>(offset, 0), size);
  const int64_t end = limit > 0 ? std::min(saturating_add(start, limit), size) : start;
  return std::vector<Job>(std::make_move_iterator(jobs.begin() + start),
                          std::make_move_iterator(jobs.begin() + end));
}

std::vector<Job> sql_list_jobs_filtered_after(const SqlStore& store, const JobsListing& filter,
                                              int64_t limit) {
  // A non-positive limit returns before any query.
  if (limit < 1) return {};
  if (filter.status) {
    return live_status(*filter.status)
               ? read_live(store, st::select_jobs_listing_after(store.dialect, filter, limit))
               : read_archived(store, st::select_archived_jobs_filtered_after(store.dialect, filter, limit));
  }
  // Each side needs at most `limit` rows, since no more than that leave the merge.
  std::vector<Job> jobs = read_live(store, st::select_jobs_listing_after(store.dialect, filter, limit));
  std::vector<Job> archived =
      read_archived(store, st::select_archived_jobs_filtered_after(store.dialect, filter, limit));
  std::move(archived.begin(), archived.end(), std::back_inserter(jobs));
  // Both halves already lie after the cursor; the merge only orders and cuts.
  return page_jobs_after_cursor(std::move(jobs), std::nullopt, limit);
}

std::vector<Job> sql_list_archived(const SqlStore& store, int64_t limit, int64_t offset,
                                   const NamespaceScope& scope) {
  return read_archived(store, st::select_archived_jobs_listing(store.dialect, scope, limit, offset));
}

std::vector<Job> sql_list_archived_after(const SqlStore& store, int64_t limit,
                                         const std::optional<KeysetCursor>& cursor,
                                         const NamespaceScope& scope) {
  if (limit < 1) return {};
  return read_archived(store, st::select_archived_jobs_listing_after(store.dialect, scope, cursor, limit));
}

QueueStats sql_stats(const SqlStore& store, const NamespaceScope& scope) {
  return counts(store, std::nullopt, scope);
}

QueueStats sql_stats_by_queue(const SqlStore& store, std::string_view queue, const NamespaceScope& scope) {
  // Copied into a std::string to fill the optional queue filter.
  return counts(store, std::string(queue), scope);
}

std::map<std::string, QueueStats> sql_stats_all_queues(const SqlStore& store, const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  std::map<std::string, QueueStats> out;
  for (const auto& row :
       conn->load<st::QueueStatusCount>(st::count_jobs_by_queue_and_status(store.dialect, scope))) {
    // operator[] default-constructs the QueueStats of a queue seen first, so a queue found only in
    // the archive still gets an entry.
    add_counts(out[row.queue], row.status, row.count);
  }
  for (const auto& row :
       conn->load<st::QueueStatusCount>(st::count_archived_jobs_by_queue_status(store.dialect, scope))) {
    add_counts(out[row.queue], row.status, row.count);
  }
  return out;
}

int64_t sql_count_pending_by_queue(const SqlStore& store, std::string_view queue) {
  PooledConnection conn = store.checkout();
  // Only the Pending status of `jobs` is counted.
  return conn->one<int64_t>(st::count_jobs_by_queue_status(store.dialect, queue, JobStatus::Pending));
}

}  // namespace tarvel
