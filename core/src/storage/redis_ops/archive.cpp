/*
 * Sweeps finished jobs that are still live into the archive and lists archived jobs. The sweep
 * decodes the documents of each swept status set through read_jobs to collect due ids, then moves
 * each one in its own optimistic round that reads the job again before writing. The listings take
 * ids from archived:all newest first and hand them to read_jobs, which fetches the archived
 * documents in pipelined chunks and stops as soon as a visitor answers Stop.
 */
#include "storage/redis_ops/archive.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "common/checked.h"
#include "model/job_json.h"
#include "model/redis_replies.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis/walkers.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {

namespace {

// The statuses the sweep takes, in the order it takes them.
constexpr JobStatus kSweptStatuses[] = {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled};

Job parse_job(std::string_view text) { return *decode_document(text, Unreadable::Fail, job_from_json); }

// A job as the archive listings give it.
Job listed(Job job) {
  // Takes the job by value so callers move it in; these three fields are dropped before the job
  // joins a page.
  job.payload.clear();
  job.result.reset();
  job.debounce_key.reset();
  return job;
}

// The time an archived job is paged by: what archived:all holds for it.
int64_t archive_time(const Job& job) { return job.completed_at.value_or(job.created_at); }

// Reads the jobs under `keys` (one per id of `ids`) in order, `chunk` per
// exchange, and hands each one that exists to `visit` (id, job) until it
// answers Stop. Documents fetched past the stop are never decoded.
template <typename Visit>
void read_jobs(RedisConnection& conn, const std::vector<std::string>& ids, const std::vector<std::string>& keys,
               size_t chunk, Visit&& visit) {
  // The lower bound keeps `from` advancing when a caller passes 0; the upper bound caps one
  // exchange at kRedisLoadBatch keys.
  chunk = std::clamp<size_t>(chunk, 1, kRedisLoadBatch);
  for (size_t from = 0; from < keys.size(); from += chunk) {
    // The last exchange may be short: 130 keys with a chunk of 64 are read as 64, 64 and 2.
    const size_t n = std::min(chunk, keys.size() - from);
    const std::vector<std::optional<std::string>> texts =
        redis_get_texts(conn, std::span<const std::string>(keys.data() + from, n));
    for (size_t i = 0; i < n; ++i) {
      // A nil reply means the key holds no document; that id is passed over without a visit.
      if (!texts[i]) continue;
      // ids and keys are parallel, so ids[from + i] names the document just read; returning here
      // leaves the rest of the chunk undecoded.
      if (visit(ids[from + i], parse_job(*texts[i])) == Walk::Stop) return;
    }
  }
}

// A read ahead for `wanted` more matches: a few extra documents cost less
// than another exchange.
size_t chunk_for(uint64_t wanted) {
  constexpr uint64_t kMinChunk = 64;
  // Example: wanted 10 reads 64 documents per exchange; a very large wanted is capped at
  // kRedisLoadBatch.
  return static_cast<size_t>(std::clamp<uint64_t>(wanted, kMinChunk, kRedisLoadBatch));
}

bool finished_before(const Job& job, JobStatus status, int64_t cutoff) {
  // A job without completed_at never qualifies, nor does one finished exactly at the cutoff, nor a
  // document whose status differs from the set it was found in.
  return job.status == status && job.completed_at && *job.completed_at < cutoff;
}

}  // namespace

uint64_t redis_archive_old_jobs(const RedisStore& store, int64_t cutoff) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  uint64_t moved = 0;
  for (const JobStatus status : kSweptStatuses) {
    const int32_t code = static_cast<int32_t>(status);
    const std::vector<std::string> ids = conn.command({"SMEMBERS", keys.jobs_status(code)}).texts();
    std::vector<std::string> due;
    const std::vector<std::string> job_keys = redis_job_keys(keys, ids);
    // This first pass holds no WATCH and writes nothing; it only collects candidates.
    read_jobs(conn, ids, job_keys, kRedisLoadBatch, [&](const std::string& id, const Job& job) {
      if (finished_before(job, status, cutoff)) due.push_back(id);
      return Walk::Continue;
    });
    for (const std::string& id : due) {
      const std::string job_key = keys.job(id);
      // Each due job gets its own round: its key is watched, the document read again and checked,
      // and the move sent only while the key stays unchanged.
      const auto written = redis_optimistic_write(conn, {job_key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
        const std::optional<std::string> text = c.command({"GET", job_key}).string_or_nil();
        if (!text) return std::nullopt;
        const Job job = parse_job(*text);
        // The job may have been moved or changed since the first pass; returning nullopt writes
        // nothing and leaves it uncounted.
        if (!finished_before(job, status, cutoff)) return std::nullopt;
        RedisCommands body;
        // The write is built from the status code the job was found with and the exact text just
        // read.
        redis_job_write_commands(store, body, job, code, *text);
        return body;
      });
      // Only a round that produced a write counts, so a job taken by a racing sweep is not counted
      // here.
      if (written) moved = saturating_add<uint64_t>(moved, 1);
    }
  }
  return moved;
}

std::vector<Job> redis_list_archived(const RedisStore& store, int64_t limit, int64_t offset,
                                     const NamespaceScope& scope) {
  const RedisKeys keys = store.keys();
  // Negative offsets read as 0; a negative limit is sent as a count of 0 below.
  offset = std::max<int64_t>(offset, 0);
  if (scope.is_any()) {
    RedisConnection conn = open_redis_connection(store);
    const std::vector<std::string> ids =
        conn.command({"ZREVRANGEBYSCORE", keys.archived_all(), "+inf", "-inf", "LIMIT",
                      std::to_string(offset), std::to_string(std::max<int64_t>(limit, 0))})
            .texts();
    std::vector<Job> page;
    // The server already cut the page, so one chunk of ids.size() reads it in a single exchange,
    // up to kRedisLoadBatch.
    read_jobs(conn, ids, redis_archived_keys(keys, ids), ids.size(), [&](const std::string&, Job job) {
      page.push_back(listed(std::move(job)));
      return Walk::Continue;
    });
    return page;
  }
  // With a namespace nothing can be cut on the server, so a limit below 1 answers here, before any
  // connection opens.
  if (limit <= 0) return {};
  // Example: offset 20 and limit 10 read until 30 matches, then drop the first 20; the saturating
  // add keeps a huge offset from overflowing.
  const uint64_t wanted = static_cast<uint64_t>(saturating_add<int64_t>(offset, limit));
  RedisConnection conn = open_redis_connection(store);
  const std::vector<std::string> ids = conn.command({"ZREVRANGE", keys.archived_all(), "0", "-1"}).texts();
  std::vector<Job> kept;
  read_jobs(conn, ids, redis_archived_keys(keys, ids), chunk_for(wanted), [&](const std::string&, Job job) {
    if (scope.admits(job.namespace_)) kept.push_back(listed(std::move(job)));
    return kept.size() >= wanted ? Walk::Stop : Walk::Continue;
  });
  // Fewer matches than the offset give an empty page instead of an invalid erase range.
  if (static_cast<uint64_t>(offset) >= kept.size()) return {};
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(offset));
  return kept;
}

std::vector<Job> redis_list_archived_after(const RedisStore& store, int64_t limit,
                                           const std::optional<KeysetCursor>& cursor, const NamespaceScope& scope) {
  if (limit <= 0) return {};
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  std::optional<ZsetCursor> position;
  if (cursor) position = ZsetCursor{cursor->millis, cursor->id};
  std::vector<Job> page;
  redis_keyset_walk(conn, keys.archived_all(), position, limit, scope.is_any(),
                    [&](const std::vector<std::string>& batch, const KeysetVisit& visit) {
                      read_jobs(conn, batch, redis_archived_keys(keys, batch), batch.size(),
                                [&](const std::string& id, Job job) {
                                  // The walk is told every job read, matched or not, with its id
                                  // and time, which are what a keyset position is made of;
                                  // admitted says whether the job counts toward the page.
                                  const int64_t at = archive_time(job);
                                  const bool admitted = scope.admits(job.namespace_);
                                  if (admitted) page.push_back(listed(std::move(job)));
                                  return visit(id, at, admitted);
                                });
                    });
  return page;
}

}  // namespace tarvel
