// Job listings and status counts on Redis. Nothing here writes.
//
// Listings have no server-side query: a listing reads the ids of its index
// (jobs:status:<n> for Pending and Running, archived:status:<n> for the
// four final statuses, jobs:all then archived:all without a status), loads
// every document they name, and filters, orders and pages in memory. Its
// cost grows with the index, not with the page.
//
// Order: offset pages run newest created_at first, then live before
// archived, then id descending (byte order), so equal times page without
// repeats or gaps whatever order SMEMBERS returned. Keyset pages run by
// (created_at, id) descending, strictly after the cursor.
//
// The plain offset listing selects by its status index alone: a document
// whose status has moved on since its index entry was read is still
// listed under the index's status. The filtered and keyset listings compare
// the loaded status and drop it.
//
// Filters: queue, task name and namespace compare byte for byte (a job
// without a namespace never passes a namespace filter); metadata_like and
// error_like are plain substrings (case-sensitive, no wildcards; an empty
// text passes every job that has the field); the created bounds are
// inclusive. Listed jobs carry neither payload nor result.
//
// Errors, as QueueError: "Redis connection error: {}" when no connection
// opens, Redis for a failed command or a reply of the wrong type, Json for
// a document that does not read (the whole listing fails). A document gone
// between the index read and its load is skipped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/jobs_listing.h"
#include "model/queue_stats.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"
#include "storage/ops/listings.h"

namespace tarvel {

// The candidates of a listing: the live jobs (the first `live` of `jobs`),
// then the archived ones, each side in its index's order. Without a status
// an id in both indexes gives two candidates.
struct ListingCandidates {
  std::vector<Job> jobs;
  size_t live = 0;
};
ListingCandidates redis_collect_listing_jobs(const RedisStore& store, RedisConnection& conn,
                                             const std::optional<JobStatus>& status);

// The four listings. `compare_status` separates the plain offset listing
// (false) from the filtered one (true); the keyset form always compares.
std::vector<Job> redis_list_jobs(const RedisStore& store, const JobsListing& filter, int64_t limit,
                                 int64_t offset, bool compare_status);
std::vector<Job> redis_list_jobs_after(const RedisStore& store, const JobsListing& filter, int64_t limit);

// Status counts (stats.cpp). Without a namespace the index cardinalities,
// computed by the server (SCARD, SINTERCARD): Pending and Running count
// live jobs, the final statuses archived ones. With a namespace every
// live and archived document is loaded and counted under its own status
// (a code outside 0..3 and 5 counts as dead); jobs without a namespace
// count nowhere.
QueueStats redis_stats(const RedisStore& store, const std::optional<std::string>& ns);
QueueStats redis_stats_by_queue(const RedisStore& store, std::string_view queue,
                                const std::optional<std::string>& ns);
// A queue is listed once when a live or archived index set of it exists
// (found by SCAN), or, with a namespace, when a job of it is in the
// namespace.
std::map<std::string, QueueStats> redis_stats_all_queues(const RedisStore& store,
                                                         const std::optional<std::string>& ns);
// Pending jobs of the queue, every namespace.
int64_t redis_count_pending_by_queue(const RedisStore& store, std::string_view queue);
// Running jobs of the task: without a namespace the index count (a job
// whose document is gone still counts), with one the documents of the
// task's running ids in that namespace.
int64_t redis_count_running_by_task(const RedisStore& store, std::string_view task_name,
                                    const std::optional<std::string>& ns);

// The listing family: job listings, the archive listings (archive.h) and
// counts.
class RedisListingOps final : public ListingOps {
 public:
  explicit RedisListingOps(RedisStore store) : store_(std::move(store)) {}

  std::vector<Job> list_jobs(const JobsListing& filter, int64_t limit, int64_t offset) const override;
  std::vector<Job> list_jobs_filtered(const JobsListing& filter, int64_t limit, int64_t offset) const override;
  std::vector<Job> list_jobs_after(const JobsListing& filter, int64_t limit) const override;
  std::vector<Job> list_archived(int64_t limit, int64_t offset, const NamespaceScope& scope) const override;
  std::vector<Job> list_archived_after(int64_t limit, const std::optional<KeysetCursor>& cursor,
                                       const NamespaceScope& scope) const override;
  QueueStats stats(const NamespaceScope& scope) const override;
  QueueStats stats_by_queue(std::string_view queue, const NamespaceScope& scope) const override;
  std::map<std::string, QueueStats> stats_all_queues(const NamespaceScope& scope) const override;
  int64_t count_pending_by_queue(std::string_view queue) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
