/*
 * The Redis side of the dead-letter family: each public function opens its own connection, takes
 * ids from the dlq:all sorted set, fetches their documents in chunks through read_entries, and
 * then pages them, filters them, or sends removals built by removal_commands. Only the retry goes
 * through redis_optimistic_write, so its read, its scope check, the new job's enqueue and the
 * entry's removal share one watched transaction. Entries handed back by listings and candidates
 * pass through listed first. The RedisDeadLetterOps methods at the end forward to the free
 * functions with their stored store_.
 */
#include "storage/redis_ops/dead_letter.h"

#include <algorithm>
#include <span>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "common/number_text.h"
#include "model/dead_job_json.h"
#include "model/dead_letter.h"
#include "model/job_json.h"
#include "model/job_metadata.h"
#include "model/redis_replies.h"
#include "storage/redis/documents.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis/walkers.h"
#include "storage/redis_ops/enqueue.h"

namespace tarvel {

namespace {

// on_unreadable picks what a text that does not parse becomes: callers passing Unreadable::Skip
// get no entry and pass over it, callers passing Fail take the value directly.
std::optional<DeadJobEntry> read_entry(std::string_view text, Unreadable on_unreadable) {
  return decode_document(text, on_unreadable, dead_job_entry_from_json);
}

// An entry as the listings and the candidates give it: no payload, no job
// metadata.
DeadJobEntry listed(DeadJobEntry entry) {
  entry.payload.clear();
  entry.job_metadata.reset();
  return entry;
}

// The cutoff goes to ZRANGEBYSCORE as a double's text because zset scores are doubles; without a
// "(" prefix Redis treats the bound as inclusive, so an entry failed exactly at the cutoff is in
// range.
std::string score_bound(int64_t millis) { return f64_to_string(static_cast<double>(millis)); }

// The removal of one entry (see REMOVAL); `entry` is its document when it
// was read.
void removal_commands(const RedisStore& store, RedisCommands& body, std::string_view id,
                      const DeadJobEntry* entry) {
  const RedisKeys keys = store.keys();
  // DEL comes before ZREM, so a pipeline broken between them leaves an id in dlq:all without its
  // document, the state every reader treats as a missing entry.
  body.add({"DEL", keys.dlq(id)});
  body.add({"ZREM", keys.dlq_all(), id});
  // Without a document the pair is unknown, because it lives in the entry's notes, so only the two
  // dead-letter keys are touched.
  if (entry == nullptr) return;
  if (const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(entry->notes)) {
    body.add({"SREM", keys.sub_dead(pair->topic, pair->subscription), entry->original_job_id});
  }
}

// The keys keep the order of the ids, so texts[i] from redis_get_texts belongs to part[i] in
// read_entries.
std::vector<std::string> entry_keys(const RedisStore& store, std::span<const std::string> ids) {
  const RedisKeys keys = store.keys();
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(keys.dlq(id));
  return out;
}

// Reads the entries of `ids` in order, `chunk` documents per exchange, and
// hands each one that exists to `visit` (id, entry) until it answers Stop.
// Documents fetched past the stop are never decoded, so one that does not
// read there fails nothing.
template <typename Visit>
void read_entries(const RedisStore& store, RedisConnection& conn, const std::vector<std::string>& ids,
                  Unreadable on_unreadable, size_t chunk, Visit&& visit) {
  // A chunk of 0 would leave `from` stuck at 0 and loop forever; the upper clamp caps each
  // exchange at kRedisLoadBatch keys.
  chunk = std::clamp<size_t>(chunk, 1, kRedisLoadBatch);
  for (size_t from = 0; from < ids.size(); from += chunk) {
    // The last part is the remainder: 130 ids read 64 at a time give parts of 64, 64 and 2.
    const std::span<const std::string> part(ids.data() + from, std::min(chunk, ids.size() - from));
    const std::vector<std::optional<std::string>> texts = redis_get_texts(conn, entry_keys(store, part));
    for (size_t i = 0; i < part.size(); ++i) {
      // A nil text is an id standing in dlq:all without its document, so it is passed over as no
      // entry.
      if (!texts[i]) continue;
      std::optional<DeadJobEntry> entry = read_entry(*texts[i], on_unreadable);
      if (!entry) continue;
      // Stop returns from both loops, so the chunks after it are never fetched.
      if (visit(part[i], std::move(*entry)) == Walk::Stop) return;
    }
  }
}

// A read ahead for `wanted` more matches: reading a few extra documents
// costs less than another exchange.
size_t chunk_for(uint64_t wanted) {
  // Example: wanted 10 reads 64 documents per exchange, wanted 200 reads 200, and any wanted above
  // kRedisLoadBatch reads kRedisLoadBatch.
  constexpr uint64_t kMinChunk = 64;
  return static_cast<size_t>(std::min<uint64_t>(std::max(wanted, kMinChunk), kRedisLoadBatch));
}

// The filtered offset pages: every id newest first, documents read until
// offset + limit entries matched.
template <typename Match>
std::vector<DeadJobEntry> filtered_page(const RedisStore& store, int64_t limit, int64_t offset, Match&& match) {
  if (limit <= 0) return {};
  offset = std::max<int64_t>(offset, 0);
  // The sum saturates instead of overflowing for an offset near the int64 maximum; offset 20 with
  // limit 10 gives wanted 30, so reading stops at the 30th match and page_dead_letter_entries
  // receives those 30 with the offset and limit.
  const uint64_t wanted = static_cast<uint64_t>(saturating_add<int64_t>(offset, limit));
  RedisConnection conn = open_redis_connection(store);
  // Every id comes back at once, highest failed_at first, which is what makes the page newest
  // first.
  const std::vector<std::string> ids = conn.command({"ZREVRANGE", store.keys().dlq_all(), "0", "-1"}).texts();
  std::vector<DeadJobEntry> kept;
  read_entries(store, conn, ids, Unreadable::Fail, chunk_for(wanted),
               [&](const std::string&, DeadJobEntry entry) {
                 if (match(entry)) kept.push_back(listed(std::move(entry)));
                 // When fewer than `wanted` entries match, the walk reads every document before
                 // the page is cut.
                 return kept.size() >= wanted ? Walk::Stop : Walk::Continue;
               });
  return page_dead_letter_entries(std::move(kept), offset, limit);
}

// Sends the removals of `entries` (id and document), a pipeline per
// kDeadPurgeBatch entries.
void remove_entries(const RedisStore& store, RedisConnection& conn,
                    const std::vector<std::pair<std::string, DeadJobEntry>>& entries) {
  // One pipeline per kDeadPurgeBatch entries: 1200 entries go as 500, 500 and 200.
  for (size_t from = 0; from < entries.size(); from += kDeadPurgeBatch) {
    RedisCommands body;
    const size_t to = std::min(entries.size(), from + static_cast<size_t>(kDeadPurgeBatch));
    for (size_t i = from; i < to; ++i) removal_commands(store, body, entries[i].first, &entries[i].second);
    conn.pipeline(body);
  }
}

// The retention scan: hands the expired entries of each ZSCAN step to
// `step`.
template <typename Step>
void scan_expired(const RedisStore& store, RedisConnection& conn, std::optional<int64_t> cutoff, int64_t now,
                  Step&& step) {
  // ZSCAN may return a member more than once, so an entry can be seen in two steps; the counting
  // caller counts it twice.
  redis_zscan_members(conn, store.keys().dlq_all(), kDeadPurgeBatch, [&](const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, DeadJobEntry>> expired;
    // Skip keeps an unreadable entry out of `expired`, so it stays in the store; the chunk is the
    // whole step, capped at kRedisLoadBatch.
    read_entries(store, conn, ids, Unreadable::Skip, ids.size(), [&](const std::string& id, DeadJobEntry entry) {
      if (redis_dead_letter_expired(entry, cutoff, now)) expired.emplace_back(id, std::move(entry));
      return Walk::Continue;
    });
    // A step's removals go out before the scan asks for the next step.
    if (!expired.empty()) step(expired);
    return Walk::Continue;
  });
}

}  // namespace

std::string redis_retry_dead(const RedisStore& store, std::string_view dead_id, const NamespaceScope& scope,
                             int64_t now) {
  // Such an id gets the same not-found answer as a missing entry, before any key is built from it.
  if (redis_id_names_key(dead_id)) throw QueueError::job_not_found(std::string(dead_id));
  const std::string key = store.keys().dlq(dead_id);
  RedisConnection conn = open_redis_connection(store);
  std::string job_id;
  // The lambda runs under WATCH on the entry's key; when EXEC is refused it runs again, and a run
  // that finds the entry gone throws job_not_found, so only one of two concurrent retries makes a
  // job.
  redis_optimistic_write(conn, {key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
    const std::optional<std::string> text = c.command({"GET", key}).string_or_nil();
    if (!text) throw QueueError::job_not_found(std::string(dead_id));
    const DeadJobEntry entry = read_entry(*text, Unreadable::Fail).value();
    // An entry outside the caller's namespace is reported exactly like a missing one.
    if (!scope.admits(entry.namespace_)) throw QueueError::job_not_found(std::string(dead_id));
    const Job job = dead_letter_retry_job(entry, now);
    std::string document;
    serialize_job(job, document);
    RedisCommands body;
    // The enqueue commands and the removal share one body, so the job appears and the entry
    // disappears in the same EXEC.
    redis_new_job_commands(store, body, job, {}, document);
    removal_commands(store, body, dead_id, &entry);
    // Set inside the lambda, so the id returned is the one from the run whose EXEC went through.
    job_id = job.id;
    return body;
  });
  return job_id;
}

bool redis_delete_dead(const RedisStore& store, std::string_view dead_id, const NamespaceScope& scope) {
  // Unlike the retry, a delete reports a bad or missing id as false rather than throwing.
  if (redis_id_names_key(dead_id)) return false;
  RedisConnection conn = open_redis_connection(store);
  const std::optional<std::string> text = conn.command({"GET", store.keys().dlq(dead_id)}).string_or_nil();
  if (!text) return false;
  const DeadJobEntry entry = read_entry(*text, Unreadable::Fail).value();
  if (!scope.admits(entry.namespace_)) return false;
  RedisCommands body;
  // Read, check and removal are separate commands here, not a watched transaction.
  removal_commands(store, body, dead_id, &entry);
  conn.pipeline(body);
  return true;
}

std::vector<DeadJobEntry> redis_dead_letters(const RedisStore& store, int64_t limit, int64_t offset,
                                             const NamespaceScope& scope) {
  // There is no namespace index, so a namespace filter has to read documents newest first until
  // the page fills.
  if (!scope.is_any()) {
    return filtered_page(store, limit, offset, [&](const DeadJobEntry& e) { return scope.admits(e.namespace_); });
  }
  RedisConnection conn = open_redis_connection(store);
  if (limit <= 0) return {};
  // The server does the paging: offset 20 and limit 10 return the 21st to 30th ids from the
  // newest, and ids without a document then leave the page short.
  const std::vector<std::string> ids =
      conn.command({"ZREVRANGEBYSCORE", store.keys().dlq_all(), "+inf", "-inf", "LIMIT",
                    std::to_string(std::max<int64_t>(offset, 0)), std::to_string(limit)})
          .texts();
  std::vector<DeadJobEntry> page;
  read_entries(store, conn, ids, Unreadable::Fail, ids.size(), [&](const std::string&, DeadJobEntry entry) {
    page.push_back(listed(std::move(entry)));
    return Walk::Continue;
  });
  return page;
}

std::vector<DeadJobEntry> redis_dead_letters_by_task(const RedisStore& store, std::string_view task_name,
                                                     int64_t limit, int64_t offset, const NamespaceScope& scope) {
  // The task and the namespace both have to match; neither has an index, so both are checked on
  // the read document.
  return filtered_page(store, limit, offset, [&](const DeadJobEntry& e) {
    return e.task_name == task_name && scope.admits(e.namespace_);
  });
}

std::vector<DeadJobEntry> redis_dead_letters_after(const RedisStore& store, int64_t limit,
                                                   const std::optional<KeysetCursor>& cursor,
                                                   const NamespaceScope& scope) {
  if (limit <= 0) return {};
  RedisConnection conn = open_redis_connection(store);
  std::optional<ZsetCursor> position;
  // The cursor's millis and id become the zset position (score, member) that the walk continues
  // after.
  if (cursor) position = ZsetCursor{cursor->millis, cursor->id};
  std::vector<DeadJobEntry> page;
  redis_keyset_walk(conn, store.keys().dlq_all(), position, limit, scope.is_any(),
                    [&](const std::vector<std::string>& batch, const KeysetVisit& visit) {
                      read_entries(store, conn, batch, Unreadable::Fail, batch.size(),
                                   [&](const std::string& id, DeadJobEntry e) {
                                     // failed_at is taken before `e` may be moved into the page,
                                     // since visit still needs it as the entry's position.
                                     const int64_t at = e.failed_at;
                                     const bool admitted = scope.admits(e.namespace_);
                                     if (admitted) page.push_back(listed(std::move(e)));
                                     // The answer of visit, given the id, its failed_at and
                                     // whether it was admitted, decides whether the walk reads on.
                                     return visit(id, at, admitted);
                                   });
                    });
  return page;
}

uint64_t redis_purge_dead_by_task(const RedisStore& store, std::string_view task_name) {
  RedisConnection conn = open_redis_connection(store);
  // All ids of every namespace are read; the purge by task takes no scope.
  const std::vector<std::string> ids = conn.command({"ZREVRANGE", store.keys().dlq_all(), "0", "-1"}).texts();
  std::vector<std::pair<std::string, DeadJobEntry>> doomed;
  // Every document is read before anything is removed, so with Unreadable::Fail one bad document
  // ends the call with nothing removed.
  read_entries(store, conn, ids, Unreadable::Fail, kRedisLoadBatch, [&](const std::string& id, DeadJobEntry e) {
    if (e.task_name == task_name) doomed.emplace_back(id, std::move(e));
    return Walk::Continue;
  });
  remove_entries(store, conn, doomed);
  // The count is the number of matching entries whose removals were sent.
  return doomed.size();
}

std::vector<DeadJobEntry> redis_list_dlq_retry_candidates(const RedisStore& store, int64_t cutoff,
                                                          int32_t max_attempts,
                                                          const std::vector<std::string>& queues,
                                                          const NamespaceScope& scope, int64_t limit) {
  // Without queues no entry could match, so no connection is opened.
  if (limit <= 0 || queues.empty()) return {};
  RedisConnection conn = open_redis_connection(store);
  // Ascending scores give oldest failure first, bounded inclusively by the cutoff.
  const std::vector<std::string> ids =
      conn.command({"ZRANGEBYSCORE", store.keys().dlq_all(), "-inf", score_bound(cutoff)}).texts();
  std::vector<DeadJobEntry> out;
  read_entries(store, conn, ids, Unreadable::Skip, chunk_for(static_cast<uint64_t>(limit)),
               [&](const std::string&, DeadJobEntry e) {
                 // owns compares namespaces strictly, unlike admits; shed entries never qualify,
                 // and with max_attempts 3 only retry counts 0, 1 and 2 do.
                 const bool wanted = !e.shed && e.dlq_retry_count < max_attempts && scope.owns(e.namespace_) &&
                                     std::find(queues.begin(), queues.end(), e.queue) != queues.end();
                 if (wanted) out.push_back(listed(std::move(e)));
                 // Reading stops as soon as `limit` candidates are held.
                 return static_cast<int64_t>(out.size()) >= limit ? Walk::Stop : Walk::Continue;
               });
  return out;
}

uint64_t redis_purge_dead(const RedisStore& store, int64_t cutoff) {
  RedisConnection conn = open_redis_connection(store);
  uint64_t total = 0;
  const ScoreRange range{"-inf", score_bound(cutoff), false};
  redis_walk_score_range(conn, store.keys().dlq_all(), range, kDeadPurgeBatch, RangeWalk::Drain,
                         [&](const std::vector<std::string>& ids) {
                           const std::vector<std::optional<std::string>> texts =
                               redis_get_texts(conn, entry_keys(store, ids));
                           RedisCommands body;
                           for (size_t i = 0; i < ids.size(); ++i) {
                             // An entry that does not read goes too, without its dead-set removal.
                             const std::optional<DeadJobEntry> entry =
                                 texts[i] ? read_entry(*texts[i], Unreadable::Skip) : std::nullopt;
                             // An id whose document is missing or unreadable still gets DEL and
                             // ZREM, only without the dead-set SREM, so the purge takes it out of
                             // dlq:all.
                             removal_commands(store, body, ids[i], entry ? &*entry : nullptr);
                           }
                           conn.pipeline(body);
                           // The total counts ids, documents or not.
                           total += ids.size();
                           return Walk::Continue;
                         });
  return total;
}

bool redis_dead_letter_expired(const DeadJobEntry& entry, std::optional<int64_t> cutoff, int64_t now) {
  if (entry.result_ttl_ms) {
    // Example: failed_at 1000 with result_ttl_ms 500 ends at 1500 and is expired at now 1500; a
    // sum past int64 gives no end, so that entry never expires, whatever the cutoff.
    const std::optional<int64_t> end = checked_add<int64_t>(entry.failed_at, *entry.result_ttl_ms);
    return end && *end <= now;
  }
  // The cutoff is strict here: an entry failed exactly at the cutoff is kept, unlike the inclusive
  // bound of redis_purge_dead.
  return cutoff && entry.failed_at < *cutoff;
}

uint64_t redis_purge_dead_with_ttl(const RedisStore& store, std::optional<int64_t> cutoff, int64_t now) {
  RedisConnection conn = open_redis_connection(store);
  uint64_t total = 0;
  scan_expired(store, conn, cutoff, now, [&](const std::vector<std::pair<std::string, DeadJobEntry>>& expired) {
    remove_entries(store, conn, expired);
    // Each step's expired entries are removed and counted before the scan moves on.
    total += expired.size();
  });
  return total;
}

uint64_t redis_count_expired_dead_letters(const RedisStore& store, std::optional<int64_t> cutoff, int64_t now) {
  RedisConnection conn = open_redis_connection(store);
  uint64_t total = 0;
  scan_expired(store, conn, cutoff, now,
               [&](const std::vector<std::pair<std::string, DeadJobEntry>>& expired) { total += expired.size(); });
  return total;
}

// ---- the family ------------------------------------------------------------------------

std::string RedisDeadLetterOps::retry_dead(std::string_view dead_letter_id, const NamespaceScope& scope,
                                           int64_t now) const {
  // This and the following methods pass store_ and their arguments unchanged to the matching free
  // function above.
  return redis_retry_dead(store_, dead_letter_id, scope, now);
}

bool RedisDeadLetterOps::delete_dead(std::string_view dead_letter_id, const NamespaceScope& scope) const {
  return redis_delete_dead(store_, dead_letter_id, scope);
}

std::vector<DeadJobEntry> RedisDeadLetterOps::dead_letters(int64_t limit, int64_t offset,
                                                           const NamespaceScope& scope) const {
  return redis_dead_letters(store_, limit, offset, scope);
}

std::vector<DeadJobEntry> RedisDeadLetterOps::dead_letters_after(int64_t limit,
                                                                 const std::optional<KeysetCursor>& cursor,
                                                                 const NamespaceScope& scope) const {
  return redis_dead_letters_after(store_, limit, cursor, scope);
}

std::vector<DeadJobEntry> RedisDeadLetterOps::dead_letters_by_task(std::string_view task_name, int64_t limit,
                                                                   int64_t offset,
                                                                   const NamespaceScope& scope) const {
  return redis_dead_letters_by_task(store_, task_name, limit, offset, scope);
}

uint64_t RedisDeadLetterOps::purge_dead_by_task(std::string_view task_name) const {
  return redis_purge_dead_by_task(store_, task_name);
}

std::vector<DeadJobEntry> RedisDeadLetterOps::list_dlq_retry_candidates(int64_t cutoff, int32_t max_attempts,
                                                                        std::vector<std::string> queues,
                                                                        const NamespaceScope& scope,
                                                                        int64_t limit) const {
  return redis_list_dlq_retry_candidates(store_, cutoff, max_attempts, queues, scope, limit);
}

}  // namespace tarvel
