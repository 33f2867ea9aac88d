// The dead-letter queue on Redis: taking an entry back as a new job,
// deleting entries, the listings, the purges and the candidates of the
// automatic retry. Entries are written by the dead-letter move
// (completion.h).
//
// LAYOUT
//
//   dlq:<entry id>   string  DeadJobEntry document (model/dead_job_json.h);
//                            no expiry
//   dlq:all          zset    every entry id, score failed_at
//
// There is no other index: every filter (namespace, task, queue) reads the
// documents one by one. While an entry exists, the subscription's dead set
// sub:dead:<topic>:<sub> (the pair in the entry's notes) holds its
// original_job_id.
//
// Invariant: an id may stand in dlq:all without its document (a removal
// pipeline broken half-way); every operation treats it as an entry that
// does not exist, and the purge by cutoff still takes it out of dlq:all.
//
// REMOVAL of an entry: DEL dlq:<id>, ZREM dlq:all <id> and, when its
// document was read and its notes name a pair, SREM of its original_job_id
// from that pair's dead set.
//
// RETRY is one optimistic round (optimistic_write.h): WATCH dlq:<id>, read
// and check the entry, then one MULTI/EXEC holding the new job's enqueue
// commands (enqueue.h, backlog entry included) and the entry's removal. A
// refused EXEC reads again, and an entry gone by then is "job not found:
// {id}": of two retries of one entry, exactly one makes a job.
//
// Everything else reads with single commands and writes with plain
// pipelines, each command taking effect on its own.
//
// Namespaces: retry, delete and the listings reach, with a namespace, only
// entries of exactly it (an entry without one never); without one, every
// entry. The retry candidates compare strictly (without a namespace, only
// entries without one). The purges reach every namespace.
//
// Unreadable documents: retry, delete, the listings and the purge by task
// fail with QueueError Json; the purge by cutoff removes and counts the
// entry; the retention purge, its count and the candidates skip it (it
// stays).
//
// Listings are newest failure first, ties by id descending (the order of
// dlq:all read from the top), and carry neither payload nor job metadata.
//
// Errors: "Redis connection error: {}" when no connection opens, QueueError
// Redis for a failed command, QueueError Json as above. Each call opens its
// own connection.
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/records.h"
#include "storage/ops/dead_letters.h"
#include "storage/redis/store.h"

namespace tarvel {

// The new job's id. job_not_found(dead_id) for an entry that is missing,
// outside the namespace, or taken by another caller meanwhile.
std::string redis_retry_dead(const RedisStore& store, std::string_view dead_id, const NamespaceScope& scope,
                             int64_t now);
// True when an entry was removed.
bool redis_delete_dead(const RedisStore& store, std::string_view dead_id, const NamespaceScope& scope);

// An offset page. Without a namespace exactly the page's ids are read, and
// ids without a document leave it short; with one the entries are read
// from the newest until the page is full. A limit below 1 of the filtered
// form answers without a connection.
std::vector<DeadJobEntry> redis_dead_letters(const RedisStore& store, int64_t limit, int64_t offset,
                                             const NamespaceScope& scope);
// The entries after the cursor (failed_at, id); see redis_zset_page_after
// (walkers.h) for a cursor whose entry is gone. A limit below 1 answers
// without a connection.
std::vector<DeadJobEntry> redis_dead_letters_after(const RedisStore& store, int64_t limit,
                                                   const std::optional<KeysetCursor>& cursor,
                                                   const NamespaceScope& scope);
// An offset page of one task's entries (a negative offset counts as 0). A
// limit below 1 answers without a connection.
std::vector<DeadJobEntry> redis_dead_letters_by_task(const RedisStore& store, std::string_view task_name,
                                                     int64_t limit, int64_t offset, const NamespaceScope& scope);

// Every entry of the task, in every namespace, in one pipeline; nothing is
// removed when any document does not read.
uint64_t redis_purge_dead_by_task(const RedisStore& store, std::string_view task_name);

// At most `limit` entries, oldest failure first: failed at or before
// `cutoff`, not shed, dlq_retry_count below `max_attempts`, of one of
// `queues`, and of exactly the caller's namespace.
std::vector<DeadJobEntry> redis_list_dlq_retry_candidates(const RedisStore& store, int64_t cutoff,
                                                          int32_t max_attempts,
                                                          const std::vector<std::string>& queues,
                                                          const NamespaceScope& scope, int64_t limit);

// Every entry failed at or before `cutoff` (inclusive), in batches of
// kDeadPurgeBatch oldest first (range, documents, one removal pipeline).
// Counts ids without a document too.
uint64_t redis_purge_dead(const RedisStore& store, int64_t cutoff);

// Whether an entry has expired at `now`: with a result_ttl_ms of its own,
// when failed_at + ttl <= now (a sum past the int64 range never expires),
// the cutoff not applying; without one, when a cutoff is given and
// failed_at < cutoff.
bool redis_dead_letter_expired(const DeadJobEntry& entry, std::optional<int64_t> cutoff, int64_t now);

// The retention purge: every expired entry, walking dlq:all with ZSCAN and
// removing per step with one pipeline.
uint64_t redis_purge_dead_with_ttl(const RedisStore& store, std::optional<int64_t> cutoff, int64_t now);
// What that purge would remove; writes nothing. A member the scan returns
// twice counts twice.
uint64_t redis_count_expired_dead_letters(const RedisStore& store, std::optional<int64_t> cutoff, int64_t now);

inline constexpr int64_t kDeadPurgeBatch = 500;

class RedisDeadLetterOps final : public DeadLetterOps {
 public:
  explicit RedisDeadLetterOps(RedisStore store) : store_(std::move(store)) {}

  std::string retry_dead(std::string_view dead_letter_id, const NamespaceScope& scope,
                         int64_t now) const override;
  bool delete_dead(std::string_view dead_letter_id, const NamespaceScope& scope) const override;
  std::vector<DeadJobEntry> dead_letters(int64_t limit, int64_t offset,
                                         const NamespaceScope& scope) const override;
  std::vector<DeadJobEntry> dead_letters_after(int64_t limit, const std::optional<KeysetCursor>& cursor,
                                               const NamespaceScope& scope) const override;
  std::vector<DeadJobEntry> dead_letters_by_task(std::string_view task_name, int64_t limit, int64_t offset,
                                                 const NamespaceScope& scope) const override;
  uint64_t purge_dead_by_task(std::string_view task_name) const override;
  std::vector<DeadJobEntry> list_dlq_retry_candidates(int64_t cutoff, int32_t max_attempts,
                                                      std::vector<std::string> queues,
                                                      const NamespaceScope& scope,
                                                      int64_t limit) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
