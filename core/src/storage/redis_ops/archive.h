// The archive on Redis: the sweep that moves finished jobs still live into
// it, and its listings. Jobs normally enter the archive the moment they
// finish (job_records.h, the archive move); the sweep only takes Complete,
// Dead and Cancelled jobs that are still live, such as those a store was
// left with by an older writer.
//
// LAYOUT (key_space.h has the whole key space)
//
//   archived:<id>           string  the job's document as it was at the move
//   archived:all            zset    every archived id, score completed_at (or
//                                   the instant of the move when it had none)
//   archived:status:<n>     set     archived ids by status code
//   archived:by_queue:<q>   set     archived ids by queue
//   archived:expiry         zset    ids with a result TTL, score the deadline
//
// An id may stand in archived:all without its document (a purge broken
// half-way); the listings skip it.
//
// SWEEP. For status 2, 4 and 5 in turn: SMEMBERS jobs:status:<n>, the
// documents read in pipelined batches, and for each job whose completed_at
// is strictly below the cutoff one optimistic round (optimistic_write.h):
// WATCH job:<id>, read it again, and move it only while it is still live
// with that status and completed_at. So two sweeps racing each other move
// and count every job once. A job without completed_at stays live; Failed
// jobs are never swept. The first error ends the sweep (the jobs moved
// before stay archived) and no count is returned.
//
// LISTINGS give the archived document with no payload, no result and no
// debounce key (as the archived lookup gives it), newest first: highest
// archived:all score, ties by id in descending byte order. Documents are
// read in pipelined batches; a missing one is skipped, one that does not
// read fails the listing with QueueError Json (documents read past the end
// of a page are never decoded).
//   - Offset page without a namespace: exactly the ids of the page are read,
//     so missing documents leave it short.
//   - With a namespace: every id newest first, documents read until offset +
//     limit jobs of exactly that namespace were found (a job without one
//     never matches); a limit below 1 answers without a connection.
//   - Keyset page: the ids after the cursor (walkers.h redis_zset_page_after;
//     the cursor's time is completed_at, else created_at). Without a
//     namespace one page of ids is the answer; with one, pages are read
//     until limit jobs matched or a page comes back short. A limit below 1
//     answers without a connection.
//
// Errors: "Redis connection error: {}" when no connection opens, QueueError
// Redis for a failed command, QueueError Json for a document that does not
// read. Each call opens its own connection.
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/redis/store.h"

namespace tarvel {

// JobControlOps::archive_old_jobs: the number of jobs moved.
uint64_t redis_archive_old_jobs(const RedisStore& store, int64_t cutoff);

// ListingOps::list_archived and list_archived_after (negative offsets read
// as 0).
std::vector<Job> redis_list_archived(const RedisStore& store, int64_t limit, int64_t offset,
                                     const NamespaceScope& scope);
std::vector<Job> redis_list_archived_after(const RedisStore& store, int64_t limit,
                                           const std::optional<KeysetCursor>& cursor, const NamespaceScope& scope);

}  // namespace tarvel
