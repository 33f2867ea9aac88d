// Topic subscriptions on Redis, and the backlog figures of their delivery
// jobs.
//
//   sub:<topic>:<sub>          string  SubEntry JSON (model/sub_entry_json.h)
//   subs:all                   set     "<topic>|<sub>" of every subscription
//   subs:by_topic:<topic>      set     subscription names of the topic
//   subs:by_owner:<worker id>  set     "<topic>|<sub>" the worker owns
//
// No key expires. The by-owner sets are kept in step by register,
// unsubscribe and reap; nothing reads them here (the reaper walks every
// document).
//
// Names. A topic "pending", "running" or "dead", or one of them followed by
// ':', puts sub:<topic>:<sub> on the backlog keys of another pair, and a '|'
// breaks the members of subs:all: registering such a topic is refused
// before any connection (check_redis_topic_name), so no document can exist
// under it; unsubscribe and set-active answer false for it and the topic
// listing is empty, all without touching the store.
//
// Writes. Register, unsubscribe and set-active WATCH the document, read it,
// decide, and write in one MULTI/EXEC (optimistic_write.h): a write that
// raced another one to the same document (a cursor acknowledgement, a
// pause, a re-registration) is decided again on what that one left, so no
// writer puts back a document it did not see. Re-registering keeps
// created_at, active and cursor of the stored document and takes every
// other field from the request (absent ones clear); the owner's set member
// moves with the owner. A stored document that does not read fails the
// write with QueueError Json and nothing is written. The reaper removes, in
// one MULTI/EXEC, each subscription with an owner not among the live ids
// created before now - kEphemeralSubscriptionGraceMs; nothing is sent when
// none qualifies.
//
// Reads. The listings read the member set, then every document in one
// pipeline per batch; a member without '|' or whose document is gone is
// skipped, a document that does not read fails the listing with QueueError
// Json. The full listing keeps the set's order, the topic listing keeps the
// active subscriptions, by created_at and then name.
//
// Backlog. Per subscription, in the full listing's order: ZCARD of its
// pending set, SCARD of its running and dead sets, and the score of the
// oldest pending member, all in one pipeline; the oldest one's age is
// now - score, never below 0. Names with ':' may share these keys (topic
// "a:b" with "c" and topic "a" with "b:c"); such pairs report the same
// figures. With no subscription the answer is empty and nothing is sent.
//
// Errors: the connection error ("Redis connection error: {}"), QueueError
// Redis for a failed command, QueueError Json as above, QueueError Config
// for the refused names.
//
// Thread safety: any thread, concurrently (one connection per call).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/records.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"

namespace tarvel {

// Refuses, as QueueError Config, a topic name the Redis key space cannot
// hold: "topic name '{}' contains '|', which the Redis store uses as a
// separator", or "topic name '{}' is reserved on the Redis store".
void check_redis_topic_name(std::string_view topic);

void redis_register_subscription(const RedisStore& store, const SubscriptionRecord& row);
bool redis_unsubscribe(const RedisStore& store, std::string_view topic, std::string_view subscription_name);
bool redis_set_subscription_active(const RedisStore& store, std::string_view topic,
                                   std::string_view subscription_name, bool active);
std::vector<SubscriptionRecord> redis_list_subscriptions(const RedisStore& store);
std::vector<SubscriptionRecord> redis_list_topic_subscriptions(const RedisStore& store, std::string_view topic);
uint64_t redis_reap_ephemeral_subscriptions(const RedisStore& store, const std::vector<std::string>& live_worker_ids,
                                            int64_t now);
std::vector<SubscriptionBacklog> redis_topic_backlog_stats(const RedisStore& store, int64_t now);

// The stored subscriptions of (topic, subscription name) pairs, in pair
// order, on the caller's connection; pairs without a document are skipped.
std::vector<SubscriptionRecord> redis_load_subscription_entries(
    const RedisStore& store, RedisConnection& conn, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tarvel
