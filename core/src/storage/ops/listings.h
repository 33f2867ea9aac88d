// ListingOps: the read side of the job store: job listings (offset and
// keyset pages), archive listings, status counts and the pending count of
// a queue. Nothing here writes.
//
// A complete view covers live and archived jobs:
//   - a status filter looks only where the status can be: Pending and
//     Running among the live jobs, the four final statuses in the archive;
//   - no status filter reads both and merges them, newest created_at first.
//     Offset pages sort stably (on equal created_at the live job comes
//     first, each side ordered by id descending); keyset pages order by
//     (created_at, id) descending, ids compared byte by byte.
// The two reads of a merge need not be one snapshot: a job archived in
// between can show twice or not at all.
//
// Counts cover both sides and add the two counts of a status: a finished
// job still waiting among the live ones for the bulk archive counts once,
// where it is.
//
// Listed jobs carry no payload and no result. Namespace rules: the
// filter's namespace (listings) and the scope (counts, archive) are read
// broadly: without one, jobs of every namespace.
//
// Errors, as QueueError: the store's failures (pool, storage, redis).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/jobs_listing.h"
#include "model/namespace_scope.h"
#include "model/queue_stats.h"

namespace tarvel {

class ListingOps {
 public:
  virtual ~ListingOps() = default;

  // An offset page of jobs matching `filter` (its cursor is ignored).
  virtual std::vector<Job> list_jobs(const JobsListing& filter, int64_t limit, int64_t offset) const = 0;

  // The offset page behind the filtered listing. The stores answer it as
  // list_jobs, but for Redis, whose plain listing trusts its status index
  // while this one also compares the status each job document holds.
  virtual std::vector<Job> list_jobs_filtered(const JobsListing& filter, int64_t limit, int64_t offset) const {
    return list_jobs(filter, limit, offset);
  }

  // A keyset page: the jobs strictly after `filter.cursor` (when given) in
  // (created_at, id) descending order, at most `limit`. A limit below 1
  // touches no store.
  virtual std::vector<Job> list_jobs_after(const JobsListing& filter, int64_t limit) const = 0;

  // Archived jobs newest completion first (ties by id descending). The
  // keyset form continues strictly after the cursor (completed_at, id); a
  // limit below 1 touches no store.
  virtual std::vector<Job> list_archived(int64_t limit, int64_t offset,
                                         const NamespaceScope& scope) const = 0;
  virtual std::vector<Job> list_archived_after(int64_t limit, const std::optional<KeysetCursor>& cursor,
                                               const NamespaceScope& scope) const = 0;

  // Status counts over every job, or over one queue.
  virtual QueueStats stats(const NamespaceScope& scope) const = 0;
  virtual QueueStats stats_by_queue(std::string_view queue, const NamespaceScope& scope) const = 0;

  // Status counts per queue: a queue is present as soon as a live or
  // archived job of it exists (with zero counts when all of them carry
  // unknown status codes).
  virtual std::map<std::string, QueueStats> stats_all_queues(const NamespaceScope& scope) const = 0;

  // The Pending jobs of one queue, in every namespace.
  virtual int64_t count_pending_by_queue(std::string_view queue) const = 0;
};

}  // namespace tarvel
