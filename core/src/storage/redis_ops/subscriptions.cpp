/*
 * Keeps subscription documents and their three index sets in step on Redis, each call on its own
 * connection. Every write watches the document key and hands redis_optimistic_write a callback
 * that reads the document and returns the commands to commit, or nullopt to commit nothing. Every
 * listing goes through redis_load_subscription_entries, which turns (topic, name) pairs into
 * document keys and fetches them together; load_all feeds it the split members of the
 * all-subscriptions set. Backlog figures start from the full listing and then read each
 * subscription's delivery keys in a single pipeline, four replies per subscription.
 */
#include "storage/redis_ops/subscriptions.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/checked.h"
#include "common/error.h"
#include "model/redis_replies.h"
#include "model/sub_entry_json.h"
#include "storage/ops/topics.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"
#include "storage/redis/optimistic_write.h"

namespace tarvel {

namespace {

// The one name guard shared by the register-time check and the early exits of unsubscribe,
// set-active and the topic listing.
bool aliasing(std::string_view topic) { return redis_name_aliases(RedisNamedFamily::Topic, topic); }

// The dereference relies on Unreadable::Fail throwing for a text that does not read, so a caller
// never sees an empty optional here.
SubscriptionRecord read_subscription(const std::string& text) {
  return *decode_document(text, Unreadable::Fail, sub_entry_from_json);
}

std::string subscription_document(const SubscriptionRecord& row) {
  std::string out;
  serialize_sub_entry(row, out);
  return out;
}

std::vector<std::string> members_of(RedisConnection& conn, const std::string& set_key) {
  return conn.command({"SMEMBERS", set_key}).texts();
}

// Members are "<topic>|<sub>" strings; collect_pipe_separated_pairs splits them into the pairs the
// loader turns back into document keys.
std::vector<SubscriptionRecord> load_all(const RedisStore& store, RedisConnection& conn) {
  return redis_load_subscription_entries(store, conn,
                                         collect_pipe_separated_pairs(members_of(conn, store.keys().subs_all())));
}

}  // namespace

void check_redis_topic_name(std::string_view topic) {
  // The separator test runs first, so a name with both faults reports the '|' message.
  if (topic.find('|') != std::string_view::npos) {
    throw QueueError::config(
        fmt::format("topic name '{}' contains '|', which the Redis store uses as a separator", topic));
  }
  if (aliasing(topic)) throw QueueError::config(fmt::format("topic name '{}' is reserved on the Redis store", topic));
}

std::vector<SubscriptionRecord> redis_load_subscription_entries(
    const RedisStore& store, RedisConnection& conn, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // An empty member set returns before any document key is built, so nothing is sent after
  // SMEMBERS.
  if (pairs.empty()) return {};
  const RedisKeys keys = store.keys();
  std::vector<std::string> documents;
  documents.reserve(pairs.size());
  for (const auto& [topic, name] : pairs) documents.push_back(keys.subscription(topic, name));
  return redis_load_documents(conn, documents, Unreadable::Fail, sub_entry_from_json);
}

void redis_register_subscription(const RedisStore& store, const SubscriptionRecord& row) {
  check_redis_topic_name(row.topic);
  const RedisKeys keys = store.keys();
  const std::string key = keys.subscription(row.topic, row.subscription_name);
  const std::string member = subscription_member(row.topic, row.subscription_name);
  RedisConnection conn = open_redis_connection(store);
  // The callback may run again after a watched change, so the document is rebuilt from the request
  // on each run and no value from an earlier run survives into the next.
  redis_optimistic_write(conn, {key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
    SubscriptionRecord doc = row;
    // A brand-new registration starts with no cursor even if the request carries one; only a
    // stored document supplies it.
    doc.cursor = std::nullopt;
    std::optional<std::string> old_owner;
    if (const std::optional<std::string> stored = c.command({"GET", key}).string_or_nil()) {
      SubscriptionRecord old = read_subscription(*stored);
      doc.created_at = old.created_at;
      doc.active = old.active;
      doc.cursor = std::move(old.cursor);
      old_owner = std::move(old.owner_worker_id);
    }
    RedisCommands writes;
    writes.add({"SET", key, subscription_document(doc)});
    writes.add({"SADD", keys.subs_by_topic(row.topic), row.subscription_name});
    writes.add({"SADD", keys.subs_all(), member});
    // Compared as optionals: old owner "w1" with new "w2" drops the member from w1's set, and a
    // new request with no owner also drops it; the same owner only repeats SADD, which leaves the
    // set unchanged.
    if (old_owner && old_owner != row.owner_worker_id) writes.add({"SREM", keys.subs_by_owner(*old_owner), member});
    if (row.owner_worker_id) writes.add({"SADD", keys.subs_by_owner(*row.owner_worker_id), member});
    return writes;
  });
}

bool redis_unsubscribe(const RedisStore& store, std::string_view topic, std::string_view subscription_name) {
  if (aliasing(topic)) return false;
  const RedisKeys keys = store.keys();
  const std::string key = keys.subscription(topic, subscription_name);
  const std::string member = subscription_member(topic, subscription_name);
  RedisConnection conn = open_redis_connection(store);
  return redis_optimistic_write(conn, {key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
           const std::optional<std::string> stored = c.command({"GET", key}).string_or_nil();
           // A missing document makes the callback return nullopt, which the has_value() below
           // turns into false.
           if (!stored) return std::nullopt;
           const SubscriptionRecord old = read_subscription(*stored);
           RedisCommands writes;
           writes.add({"DEL", key});
           writes.add({"SREM", keys.subs_by_topic(topic), subscription_name});
           writes.add({"SREM", keys.subs_all(), member});
           // The owner set comes from the stored document, not from the caller, so the member
           // leaves the set it was actually added to.
           if (old.owner_worker_id) writes.add({"SREM", keys.subs_by_owner(*old.owner_worker_id), member});
           return writes;
         })
      .has_value();
}

bool redis_set_subscription_active(const RedisStore& store, std::string_view topic,
                                   std::string_view subscription_name, bool active) {
  if (aliasing(topic)) return false;
  const std::string key = store.keys().subscription(topic, subscription_name);
  RedisConnection conn = open_redis_connection(store);
  return redis_optimistic_write(conn, {key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
           const std::optional<std::string> stored = c.command({"GET", key}).string_or_nil();
           if (!stored) return std::nullopt;
           // The whole document is rewritten as read under the watch, so cursor, owner and every
           // other field keep their stored values.
           SubscriptionRecord doc = read_subscription(*stored);
           doc.active = active;
           RedisCommands writes;
           writes.add({"SET", key, subscription_document(doc)});
           return writes;
         })
      .has_value();
}

std::vector<SubscriptionRecord> redis_list_subscriptions(const RedisStore& store) {
  RedisConnection conn = open_redis_connection(store);
  return load_all(store, conn);
}

std::vector<SubscriptionRecord> redis_list_topic_subscriptions(const RedisStore& store, std::string_view topic) {
  if (aliasing(topic)) return {};
  RedisConnection conn = open_redis_connection(store);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string& name : members_of(conn, store.keys().subs_by_topic(topic))) {
    pairs.emplace_back(std::string(topic), std::move(name));
  }
  std::vector<SubscriptionRecord> active =
      active_topic_subscriptions(redis_load_subscription_entries(store, conn, pairs));
  std::stable_sort(active.begin(), active.end(), [](const SubscriptionRecord& a, const SubscriptionRecord& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.subscription_name < b.subscription_name;
  });
  return active;
}

uint64_t redis_reap_ephemeral_subscriptions(const RedisStore& store, const std::vector<std::string>& live_worker_ids,
                                            int64_t now) {
  const RedisKeys keys = store.keys();
  // saturating_sub keeps a very small `now` from wrapping below INT64_MIN; a subscription created
  // exactly at the cutoff survives because the test is >=.
  const int64_t cutoff = saturating_sub(now, kEphemeralSubscriptionGraceMs);
  RedisConnection conn = open_redis_connection(store);
  const std::vector<SubscriptionRecord> subscriptions = load_all(store, conn);
  const std::unordered_set<std::string> live(live_worker_ids.begin(), live_worker_ids.end());
  RedisCommands removals;
  uint64_t reaped = 0;
  for (const SubscriptionRecord& s : subscriptions) {
    // Subscriptions without an owner are never reaped, whatever their age.
    if (!s.owner_worker_id || live.contains(*s.owner_worker_id) || s.created_at >= cutoff) continue;
    const std::string member = subscription_member(s.topic, s.subscription_name);
    removals.add({"DEL", keys.subscription(s.topic, s.subscription_name)});
    removals.add({"SREM", keys.subs_by_topic(s.topic), s.subscription_name});
    removals.add({"SREM", keys.subs_all(), member});
    removals.add({"SREM", keys.subs_by_owner(*s.owner_worker_id), member});
    ++reaped;
  }
  // All removals for all reaped subscriptions commit together in one transaction.
  if (reaped > 0) conn.transaction(removals);
  return reaped;
}

std::vector<SubscriptionBacklog> redis_topic_backlog_stats(const RedisStore& store, int64_t now) {
  // The listing opens its own connection; the pipeline below opens a second one.
  const std::vector<SubscriptionRecord> subscriptions = redis_list_subscriptions(store);
  if (subscriptions.empty()) return {};
  const RedisKeys keys = store.keys();
  RedisCommands reads;
  for (const SubscriptionRecord& s : subscriptions) {
    const std::string pending = keys.sub_pending(s.topic, s.subscription_name);
    reads.add({"ZCARD", pending});
    reads.add({"SCARD", keys.sub_running(s.topic, s.subscription_name)});
    reads.add({"SCARD", keys.sub_dead(s.topic, s.subscription_name)});
    reads.add({"ZRANGE", pending, "0", "0", "WITHSCORES"});
  }
  RedisConnection conn = open_redis_connection(store);
  const std::vector<RedisReply> replies = conn.pipeline(reads);
  std::vector<int64_t> counts;
  std::vector<std::optional<std::string>> oldest;
  counts.reserve(3 * subscriptions.size());
  oldest.reserve(subscriptions.size());
  for (size_t i = 0; i < subscriptions.size(); ++i) {
    // Replies come in groups of four per subscription in the order queued above, so subscription i
    // = 1 reads replies 4, 5 and 6 for its counts and 7 for its oldest entry.
    for (size_t k = 0; k < 3; ++k) counts.push_back(replies.at(4 * i + k).integer());
    const std::vector<RedisReply>& first = replies.at(4 * i + 3).array();
    // ZRANGE 0 0 WITHSCORES answers [member, score], so the score is element 1; an empty pending
    // set answers an empty array and gives nullopt.
    oldest.push_back(first.size() >= 2 ? std::optional<std::string>(first[1].string()) : std::nullopt);
  }
  return backlog_from_redis_counts(subscriptions, counts, oldest, now);
}

}  // namespace tarvel
