/*
 * Builds the job listings and forwards the count and archive calls to their Redis functions. A
 * listing collects candidates from one status index, or from jobs:all then archived:all
 * (redis_collect_listing_jobs). keep_passing filters them in memory, strips payload and result,
 * and records which side each came from. The offset form sorts an index permutation and slices a
 * page; the keyset form hands the survivors to page_jobs_after_cursor. Every listing opens its own
 * connection and only reads.
 */
#include "storage/redis_ops/listings.h"

#include <algorithm>
#include <numeric>

#include "storage/redis/key_space.h"
#include "storage/redis_ops/archive.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {

namespace {

int32_t code(JobStatus status) { return static_cast<int32_t>(status); }

// Only Pending and Running have live status sets (jobs:status:<n>); any other status is looked up
// in archived:status:<n>.
bool is_live(JobStatus status) { return status == JobStatus::Pending || status == JobStatus::Running; }

// An absent filter passes every job, while a filter against a job lacking the field fails it. An
// empty filter text matches any present field, since find of an empty string returns 0.
bool contains(const std::optional<std::string>& text, const std::optional<std::string>& part) {
  if (!part) return true;
  return text && text->find(*part) != std::string::npos;
}

// With compare_status false the job's own status is not checked, so a document that moved on is
// still listed under the index it came from. The namespace test compares the optionals themselves,
// so a job with no namespace fails any namespace filter.
bool passes(const Job& job, const JobsListing& f, bool compare_status) {
  if (compare_status && f.status && job.status != *f.status) return false;
  if (f.queue && job.queue != *f.queue) return false;
  if (f.task_name && job.task_name != *f.task_name) return false;
  if (f.namespace_ && job.namespace_ != f.namespace_) return false;
  if (!contains(job.metadata, f.metadata_like)) return false;
  if (!contains(job.error, f.error_like)) return false;
  if (f.created_after && job.created_at < *f.created_after) return false;
  if (f.created_before && job.created_at > *f.created_before) return false;
  return true;
}

// The candidates that pass, payload and result dropped; `archived` says per
// kept job which side it came from.
std::vector<Job> keep_passing(ListingCandidates& candidates, const JobsListing& f, bool compare_status,
                              std::vector<bool>* archived) {
  std::vector<Job> kept;
  for (size_t i = 0; i < candidates.jobs.size(); ++i) {
    Job& job = candidates.jobs[i];
    if (!passes(job, f, compare_status)) continue;
    // The candidate itself is cleared and then moved out, so `candidates` is spent after this
    // call.
    job.payload.clear();
    job.result.reset();
    // The side comes from the candidate's position: positions at or past `live` are archived ones.
    if (archived) archived->push_back(i >= candidates.live);
    kept.push_back(std::move(job));
  }
  return kept;
}

}  // namespace

ListingCandidates redis_collect_listing_jobs(const RedisStore& store, RedisConnection& conn,
                                             const std::optional<JobStatus>& status) {
  const RedisKeys keys = store.keys();
  ListingCandidates out;
  if (status) {
    if (is_live(*status)) {
      const std::vector<std::string> ids =
          conn.command({"SMEMBERS", keys.jobs_status(code(*status))}).texts();
      out.jobs = redis_load_jobs(store, conn, ids);
      // `live` is the count of documents actually loaded, not of ids, because redis_load_jobs
      // skips ids whose key holds nothing. An archived status leaves it 0, so every candidate
      // counts as archived.
      out.live = out.jobs.size();
    } else {
      const std::vector<std::string> ids =
          conn.command({"SMEMBERS", keys.archived_status(code(*status))}).texts();
      out.jobs = redis_load_archived_jobs(store, conn, ids);
    }
    return out;
  }
  // Both full indexes are read, so an id present in both yields two candidates.
  out.jobs = redis_load_jobs(store, conn, conn.command({"ZRANGE", keys.jobs_all(), "0", "-1"}).texts());
  out.live = out.jobs.size();
  std::vector<Job> archived =
      redis_load_archived_jobs(store, conn, conn.command({"ZRANGE", keys.archived_all(), "0", "-1"}).texts());
  out.jobs.insert(out.jobs.end(), std::make_move_iterator(archived.begin()), std::make_move_iterator(archived.end()));
  return out;
}

std::vector<Job> redis_list_jobs(const RedisStore& store, const JobsListing& filter, int64_t limit,
                                 int64_t offset, bool compare_status) {
  // A limit below 1 returns nothing before any connection is opened.
  if (limit < 1) return {};
  RedisConnection conn = open_redis_connection(store);
  ListingCandidates candidates = redis_collect_listing_jobs(store, conn, filter.status);
  std::vector<bool> archived;
  std::vector<Job> kept = keep_passing(candidates, filter, compare_status, &archived);

  // Newest first; on equal times live before archived, then id descending,
  // so pages over equal times neither repeat nor skip a job.
  std::vector<size_t> order(kept.size());
  // Sorting a permutation rather than the jobs keeps `archived` aligned with `kept` for the
  // comparator.
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (kept[a].created_at != kept[b].created_at) return kept[a].created_at > kept[b].created_at;
    if (archived[a] != archived[b]) return !archived[a];
    return kept[a].id > kept[b].id;
  });
  const auto n = static_cast<uint64_t>(kept.size());
  // A negative offset counts as 0 and both bounds are clamped to the size: with 5 kept jobs,
  // offset 3 and limit 10 give start 3, end 5 and two jobs; offset 7 gives an empty page.
  const uint64_t start = std::min(n, static_cast<uint64_t>(std::max<int64_t>(offset, 0)));
  const uint64_t end = std::min(n, start + static_cast<uint64_t>(limit));
  std::vector<Job> page;
  page.reserve(static_cast<size_t>(end - start));
  for (uint64_t i = start; i < end; ++i) page.push_back(std::move(kept[order[static_cast<size_t>(i)]]));
  return page;
}

std::vector<Job> redis_list_jobs_after(const RedisStore& store, const JobsListing& filter, int64_t limit) {
  if (limit < 1) return {};
  RedisConnection conn = open_redis_connection(store);
  ListingCandidates candidates = redis_collect_listing_jobs(store, conn, filter.status);
  // No side flags are needed here, since the keyset order uses only created_at and id.
  return page_jobs_after_cursor(keep_passing(candidates, filter, true, nullptr), filter.cursor, limit);
}

std::vector<Job> RedisListingOps::list_jobs(const JobsListing& filter, int64_t limit, int64_t offset) const {
  return redis_list_jobs(store_, filter, limit, offset, false);
}

std::vector<Job> RedisListingOps::list_jobs_filtered(const JobsListing& filter, int64_t limit,
                                                     int64_t offset) const {
  return redis_list_jobs(store_, filter, limit, offset, true);
}

std::vector<Job> RedisListingOps::list_jobs_after(const JobsListing& filter, int64_t limit) const {
  return redis_list_jobs_after(store_, filter, limit);
}

// The stats calls take the scope's namespace as an optional, nullopt meaning every namespace.
QueueStats RedisListingOps::stats(const NamespaceScope& scope) const { return redis_stats(store_, scope.name()); }

QueueStats RedisListingOps::stats_by_queue(std::string_view queue, const NamespaceScope& scope) const {
  return redis_stats_by_queue(store_, queue, scope.name());
}

std::map<std::string, QueueStats> RedisListingOps::stats_all_queues(const NamespaceScope& scope) const {
  return redis_stats_all_queues(store_, scope.name());
}

std::vector<Job> RedisListingOps::list_archived(int64_t limit, int64_t offset, const NamespaceScope& scope) const {
  return redis_list_archived(store_, limit, offset, scope);
}

std::vector<Job> RedisListingOps::list_archived_after(int64_t limit, const std::optional<KeysetCursor>& cursor,
                                                      const NamespaceScope& scope) const {
  return redis_list_archived_after(store_, limit, cursor, scope);
}

// No scope here: the pending count covers every namespace.
int64_t RedisListingOps::count_pending_by_queue(std::string_view queue) const {
  return redis_count_pending_by_queue(store_, queue);
}

}  // namespace tarvel
