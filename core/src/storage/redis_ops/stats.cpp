// Status counts on Redis (declared in listings.h).
#include <algorithm>

#include "storage/redis/key_space.h"
#include "storage/redis/walkers.h"
#include "storage/redis_ops/job_records.h"
#include "storage/redis_ops/listings.h"

namespace tarvel {

namespace {

// Keys per SCAN step of the queue discovery.
constexpr int64_t kQueueScanCount = 100;

// SINTERCARD 2 counts the members common to both sets on the server without sending them; for
// example a queue index {a,b,c} and a status set {b,c,d} give 2.
int64_t count_in_status(RedisConnection& conn, const std::string& set_key, const std::string& status_key) {
  return conn.command({"SINTERCARD", "2", set_key, status_key}).integer();
}

int64_t count_live_in_status(const RedisStore& store, RedisConnection& conn, const std::string& set_key,
                             int32_t code) {
  return count_in_status(conn, set_key, store.keys().jobs_status(code));
}

int64_t count_archived_in_status(const RedisStore& store, RedisConnection& conn, const std::string& set_key,
                                 int32_t code) {
  return count_in_status(conn, set_key, store.keys().archived_status(code));
}

// Live index answers pending (code 0) and running (1); the archived index answers codes 2 to 5
// (completed, failed, dead, cancelled). Each count is its own round trip, six in all.
QueueStats queue_stats(const RedisStore& store, RedisConnection& conn, std::string_view queue) {
  const RedisKeys keys = store.keys();
  const std::string live = keys.jobs_by_queue(queue);
  const std::string archived = keys.archived_by_queue(queue);
  QueueStats s;
  s.pending = count_live_in_status(store, conn, live, 0);
  s.running = count_live_in_status(store, conn, live, 1);
  s.completed = count_archived_in_status(store, conn, archived, 2);
  s.failed = count_archived_in_status(store, conn, archived, 3);
  s.dead = count_archived_in_status(store, conn, archived, 4);
  s.cancelled = count_archived_in_status(store, conn, archived, 5);
  return s;
}

// Every live then archived job of the namespace (jobs without one dropped).
std::vector<Job> load_namespace_jobs(const RedisStore& store, RedisConnection& conn, const std::string& ns) {
  ListingCandidates all = redis_collect_listing_jobs(store, conn, std::nullopt);
  // Namespace filtering happens after every listed job is loaded, so this costs a read of all jobs
  // in the store.
  std::erase_if(all.jobs, [&](const Job& job) { return job.namespace_ != ns; });
  return std::move(all.jobs);
}

// Counts a loaded job under its own status; a code the counts do not name
// goes to dead.
void count_job(QueueStats& s, const Job& job) {
  switch (job.status) {
    case JobStatus::Pending:
      ++s.pending;
      break;
    case JobStatus::Running:
      ++s.running;
      break;
    case JobStatus::Complete:
      ++s.completed;
      break;
    case JobStatus::Failed:
      ++s.failed;
      break;
    case JobStatus::Cancelled:
      ++s.cancelled;
      break;
    default:
      ++s.dead;
      break;
  }
}

// The queue names under one index family: keys of `<family>:by_queue:*`.
void discover_queues(const RedisStore& store, RedisConnection& conn, std::string_view family,
                     std::vector<std::string>& names) {
  const RedisKeys keys = store.keys();
  // Pattern and prefix come from the same key function, with "*" and "" as the last part, so the
  // prefix is the pattern without its wildcard; stripping it from a matching key leaves the queue
  // name.
  const std::string pattern = keys.key({family, "by_queue", "*"});
  const std::string prefix = keys.key({family, "by_queue", ""});
  redis_scan_keys(conn, pattern, kQueueScanCount, [&](const std::vector<std::string>& batch) {
    for (const std::string& key : batch) {
      if (key.starts_with(prefix)) names.push_back(key.substr(prefix.size()));
    }
    return Walk::Continue;
  });
}

}  // namespace

// The status sets hold jobs of all namespaces, so with a namespace the counts come from loading
// jobs and filtering; without one, six SCARDs over the global status sets answer directly.
QueueStats redis_stats(const RedisStore& store, const std::optional<std::string>& ns) {
  RedisConnection conn = open_redis_connection(store);
  QueueStats s;
  if (ns) {
    for (const Job& job : load_namespace_jobs(store, conn, *ns)) count_job(s, job);
    return s;
  }
  const RedisKeys keys = store.keys();
  s.pending = conn.command({"SCARD", keys.jobs_status(0)}).integer();
  s.running = conn.command({"SCARD", keys.jobs_status(1)}).integer();
  s.completed = conn.command({"SCARD", keys.archived_status(2)}).integer();
  s.failed = conn.command({"SCARD", keys.archived_status(3)}).integer();
  s.dead = conn.command({"SCARD", keys.archived_status(4)}).integer();
  s.cancelled = conn.command({"SCARD", keys.archived_status(5)}).integer();
  return s;
}

QueueStats redis_stats_by_queue(const RedisStore& store, std::string_view queue,
                                const std::optional<std::string>& ns) {
  RedisConnection conn = open_redis_connection(store);
  // Without a namespace the per-queue SINTERCARD path runs; with one, jobs are loaded and only
  // those of this queue are counted.
  if (!ns) return queue_stats(store, conn, queue);
  QueueStats s;
  for (const Job& job : load_namespace_jobs(store, conn, *ns)) {
    if (job.queue == queue) count_job(s, job);
  }
  return s;
}

std::map<std::string, QueueStats> redis_stats_all_queues(const RedisStore& store,
                                                         const std::optional<std::string>& ns) {
  RedisConnection conn = open_redis_connection(store);
  std::map<std::string, QueueStats> out;
  // With a namespace, entries exist only for queues that hold at least one job of that namespace;
  // out[job.queue] creates each on first sight with zero counts.
  if (ns) {
    for (const Job& job : load_namespace_jobs(store, conn, *ns)) count_job(out[job.queue], job);
    return out;
  }
  // Without a namespace, queue names come from scanning both jobs:by_queue:* and
  // archived:by_queue:* keys, so a queue present in both is found twice.
  std::vector<std::string> names;
  discover_queues(store, conn, "jobs", names);
  discover_queues(store, conn, "archived", names);
  // Sorting then unique leaves each name once, e.g. [q2,q1] plus [q1] gives [q2,q1,q1], then
  // [q1,q1,q2], then [q1,q2].
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) out.emplace(name, queue_stats(store, conn, name));
  return out;
}

// Takes no namespace: the count covers pending jobs of the queue across all namespaces.
int64_t redis_count_pending_by_queue(const RedisStore& store, std::string_view queue) {
  RedisConnection conn = open_redis_connection(store);
  return count_live_in_status(store, conn, store.keys().jobs_by_queue(queue), 0);
}

int64_t redis_count_running_by_task(const RedisStore& store, std::string_view task_name,
                                    const std::optional<std::string>& ns) {
  RedisConnection conn = open_redis_connection(store);
  const RedisKeys keys = store.keys();
  // Without a namespace, one SINTERCARD of the task index and the running set (code 1) answers.
  if (!ns) return count_live_in_status(store, conn, keys.jobs_by_task(task_name), 1);
  // With a namespace, SINTER returns the running job ids of the task, those jobs are loaded, and
  // only ones whose namespace_ equals *ns are counted.
  const std::vector<std::string> ids =
      conn.command({"SINTER", keys.jobs_by_task(task_name), keys.jobs_status(1)}).texts();
  const std::vector<Job> jobs = redis_load_jobs(store, conn, ids);
  return std::count_if(jobs.begin(), jobs.end(), [&](const Job& job) { return job.namespace_ == ns; });
}

}  // namespace tarvel
