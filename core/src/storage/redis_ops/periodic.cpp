/*
 * Stores periodic schedules on Redis as JSON documents, paired with a due sorted set scored by
 * next_run. Every document write goes through write_schedule. It reads the document, lets a
 * per-operation callback decide what to write and how the due member changes, and applies that
 * with a compare-and-write script, reading again when the document changed in between. Deletion
 * skips that loop and uses a DEL and ZREM pipeline. Listing walks keys with SCAN, and the due
 * listing walks the due set's score range and rechecks each document. Each public function opens
 * its own connection.
 */
#include "storage/redis_ops/periodic.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "common/error.h"
#include "common/number_text.h"
#include "model/periodic_json.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis/scripts.h"
#include "storage/redis/walkers.h"

namespace tarvel {

namespace {

// COUNT hint for each SCAN call of the full listing; Redis may return more or fewer keys per call.
constexpr int64_t kScheduleScanCount = 100;

// A name that has no document on Redis because it is the due set's own.
bool reserved(std::string_view name) { return redis_name_aliases(RedisNamedFamily::Schedule, name); }

// What a writer makes of the document it read: the new document, and what
// becomes of the due member ("add" with the new next_run, "rem", "keep").
struct ScheduleWrite {
  // The document to write; the callback builds it from what it read, keeping the fields it must
  // carry over.
  PeriodicEntry entry;
  // One of "add", "rem" or "keep", handed to the script as its due-member instruction. These are
  // string literals, so the view never dangles.
  std::string_view due;
};

using ScheduleDecision = std::function<std::optional<ScheduleWrite>(const std::optional<std::string>& read)>;

// Reads periodic:<name>, lets `decide` choose the write (nullopt: none) and
// applies it with the compare-and-write script; reads again while the
// document changed between the read and the write. True when a write
// applied.
bool write_schedule(RedisConnection& conn, const RedisKeys& keys, std::string_view name,
                    const ScheduleDecision& decide) {
  // Both keys go to the script together, so the document and its due member change in one step.
  const std::string key = keys.periodic(name);
  const std::string due = keys.periodic_due();
  // Bounded retry: each pass rereads, so a concurrent writer's change is seen before the next
  // decision.
  for (int attempt = 0; attempt < kRedisWatchAttempts; ++attempt) {
    // A nil reply becomes nullopt, which the callback sees as an absent document.
    const std::optional<std::string> read = conn.command({"GET", key}).string_or_nil();
    const std::optional<ScheduleWrite> write = decide(read);
    // The callback declined, for example on an absent document or a stale next_run. Nothing is
    // written and the caller gets false.
    if (!write) return false;
    std::string document;
    serialize_periodic_entry(write->entry, document);
    // The due score is next_run converted to a double.
    const std::string score = f64_to_string(static_cast<double>(write->entry.next_run));
    // Paired with the "1"/"0" flag below, so the script can tell an absent document from one whose
    // text is empty.
    const std::string_view read_text = read ? std::string_view(*read) : std::string_view();
    const ScriptReply reply = run_script(conn, redis_periodic_write_script(), {key, due},
                                         {name, document, read ? "1" : "0", read_text, write->due, score});
    // Any reply other than integer 1 counts as a lost race, and the loop reads again.
    if (reply.kind() == ScriptReply::Kind::Integer && reply.integer() == 1) return true;
  }
  // Every attempt lost its race, so the call fails with a Redis error rather than writing blind.
  throw QueueError::redis(fmt::format("gave up after {} attempts: {} changed under every one of them",
                                      kRedisWatchAttempts, key));
}

PeriodicEntry read_schedule(const std::string& text) {
  // Unreadable::Fail means a document that does not decode makes the call fail instead of
  // returning nothing, so the dereference is only reached with a value.
  return *decode_document(text, Unreadable::Fail, periodic_entry_from_json);
}

}  // namespace

void redis_register_periodic(const RedisStore& store, const PeriodicEntry& entry) {
  // Refused before any connection or write, so the due set's key is never overwritten by a
  // document.
  if (reserved(entry.name)) {
    throw QueueError::config(fmt::format("the schedule name '{}' is reserved on the Redis store", entry.name));
  }
  RedisConnection conn = open_redis_connection(store);
  write_schedule(conn, store.keys(), entry.name, [&](const std::optional<std::string>& read) {
    // A disabled registration uses "keep", leaving any existing due member as it is; the due
    // listing skips disabled documents anyway.
    ScheduleWrite write{entry, entry.enabled ? "add" : "keep"};
    // The schedule's firings outlive its redefinition; an unreadable
    // document is replaced whole.
    write.entry.last_run = std::nullopt;
    // An unreadable old document is skipped here, so the new one starts with no last_run.
    if (read) {
      if (const auto old = decode_document(*read, Unreadable::Skip, periodic_entry_from_json)) {
        write.entry.last_run = old->last_run;
      }
    }
    return std::optional<ScheduleWrite>(std::move(write));
  });
}

std::vector<PeriodicEntry> redis_list_periodic(const RedisStore& store) {
  const RedisKeys keys = store.keys();
  const std::string due = keys.periodic_due();
  RedisConnection conn = open_redis_connection(store);
  std::vector<std::string> found;
  std::set<std::string> seen;
  redis_scan_keys(conn, keys.periodic_pattern(), kScheduleScanCount, [&](const std::vector<std::string>& batch) {
    for (const std::string& key : batch) {
      // Leaves out the due set's own key, which matches the pattern, and drops keys that SCAN
      // reports more than once.
      if (key != due && seen.insert(key).second) found.push_back(key);
    }
    return Walk::Continue;
  });
  // Fail mode: one undecodable document fails the whole listing.
  return redis_load_documents(conn, found, Unreadable::Fail, periodic_entry_from_json);
}

bool redis_delete_periodic(const RedisStore& store, std::string_view name) {
  // Answers as for an unknown name, without touching the due set.
  if (reserved(name)) return false;
  const RedisKeys keys = store.keys();
  // The pipeline sends both commands in order. DEL's count decides the answer, so a stray due
  // member without a document is removed while the call still returns false.
  RedisCommands commands;
  commands.add({"DEL", keys.periodic(name)});
  commands.add({"ZREM", keys.periodic_due(), name});
  RedisConnection conn = open_redis_connection(store);
  return conn.pipeline(commands).at(0).integer() > 0;
}

bool redis_set_periodic_enabled(const RedisStore& store, std::string_view name, bool enabled) {
  if (reserved(name)) return false;
  RedisConnection conn = open_redis_connection(store);
  return write_schedule(conn, store.keys(), name,
                        [&](const std::optional<std::string>& read) -> std::optional<ScheduleWrite> {
                          // No document means nothing to pause or resume, so the call returns
                          // false.
                          if (!read) return std::nullopt;
                          PeriodicEntry entry = read_schedule(*read);
                          entry.enabled = enabled;
                          // Resuming re-adds the member at the document's own next_run; pausing
                          // removes it.
                          return ScheduleWrite{std::move(entry), enabled ? "add" : "rem"};
                        });
}

std::vector<PeriodicEntry> redis_list_due_periodic(const RedisStore& store, int64_t now) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  std::vector<PeriodicEntry> due;
  // Inclusive range from -inf to now, so a schedule due exactly at now is read.
  redis_walk_score_range(conn, keys.periodic_due(), ScoreRange{"-inf", f64_to_string(static_cast<double>(now))},
                         kRedisLoadBatch, RangeWalk::Advance, [&](const std::vector<std::string>& names) {
                           std::vector<std::string> documents;
                           for (const std::string& name : names) {
                             // Only names that are not reserved are turned into document keys to
                             // load.
                             if (!reserved(name)) documents.push_back(keys.periodic(name));
                           }
                           for (PeriodicEntry& entry :
                                redis_load_documents(conn, documents, Unreadable::Fail, periodic_entry_from_json)) {
                             // The document decides: a firing advanced between the
                             // range read and this read is no longer due.
                             if (entry.enabled && entry.next_run <= now) due.push_back(std::move(entry));
                           }
                           return Walk::Continue;
                         });
  return due;
}

bool redis_update_periodic_schedule(const RedisStore& store, std::string_view name, int64_t last_run,
                                    int64_t next_run, int64_t listed_next_run) {
  if (reserved(name)) return false;
  RedisConnection conn = open_redis_connection(store);
  return write_schedule(conn, store.keys(), name,
                        [&](const std::optional<std::string>& read) -> std::optional<ScheduleWrite> {
                          if (!read) return std::nullopt;
                          PeriodicEntry entry = read_schedule(*read);
                          // Compare-and-set on the listed next_run. Example: two schedulers both
                          // list next_run 1000, and the first writes 2000. The second then reads
                          // 2000, which is not 1000, so it declines and returns false. Only one
                          // advance happens.
                          if (entry.next_run != listed_next_run) return std::nullopt;
                          entry.last_run = last_run;
                          entry.next_run = next_run;
                          // Always "add", whatever enabled says; the due listing filters out
                          // paused documents.
                          return ScheduleWrite{std::move(entry), "add"};
                        });
}

}  // namespace tarvel
