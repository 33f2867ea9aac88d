/*
 * Declares, reads and lists the topics stored in the store's topics hash, and measures how far
 * each log subscription is behind its topic's stream. Declaring always stores Log mode. It keeps
 * the created_at of a stored document that decodes and replaces one that does not, while single
 * reads fail on such a document. The statistics keep only log subscriptions and send one XRANGE
 * for each reader that can have messages after its cursor, all in one pipeline. Replies are
 * matched back to readers by walking a separate index over the readers flagged as asked.
 */
#include "storage/redis_ops/topics.h"

#include <algorithm>
#include <span>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "model/redis_replies.h"
#include "model/topic_json.h"
#include "model/topic_mode.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"

namespace tarvel {

namespace {

// The age at `now` of the first entry of an XRANGE reply, by its
// "created_at" field: none without an entry or an integer there.
std::optional<int64_t> first_entry_age(const std::vector<RedisReply>& entries, int64_t now) {
  // The entry is [id, [field, value, ...]], so the fields are the second element, walked in
  // name/value pairs.
  if (entries.empty()) return std::nullopt;
  const std::vector<RedisReply>& entry = entries.front().array();
  if (entry.size() < 2) return std::nullopt;
  const std::vector<RedisReply>& fields = entry[1].array();
  // The i + 1 bound skips a trailing name that has no value.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].string() != "created_at") continue;
    const std::optional<int64_t> created_at = parse_decimal_i64(fields[i + 1].string());
    // An unparsable created_at ends the search; a later field with the same name is not consulted.
    if (!created_at) return std::nullopt;
    // The age is clamped at 0, so a created_at in the future gives 0 rather than a negative age:
    // now 1000 and created_at 1500 give -500, which becomes 0.
    return std::max<int64_t>(saturating_sub(now, *created_at), 0);
  }
  return std::nullopt;
}

}  // namespace

void redis_declare_topic(const RedisStore& store, std::string_view name, TopicMode mode,
                         std::optional<int64_t> retention_ms, int64_t now) {
  check_topic_declaration(mode, retention_ms);
  check_redis_topic_name(name);
  const std::string key = store.keys().topics();
  RedisConnection conn = open_redis_connection(store);
  // The requested mode is only validated above; the stored document always records Log, and
  // created_at starts as `now`.
  DeclaredTopic topic{std::string(name), TopicMode::Log, retention_ms, now};
  if (const std::optional<std::string> stored = conn.command({"HGET", key, name}).string_or_nil()) {
    // With Unreadable::Skip, an undecodable stored document yields nothing, so created_at stays
    // `now` and the HSET below overwrites it.
    const auto old = decode_document(*stored, Unreadable::Skip,
                                     [&](std::string_view text) { return topic_entry_from_json(name, text); });
    if (old) topic.created_at = old->created_at;
  }
  std::string document;
  serialize_topic_entry(topic, document);
  conn.command({"HSET", key, name, document});
}

std::optional<DeclaredTopic> redis_get_topic_mode(const RedisStore& store, std::string_view topic) {
  RedisConnection conn = open_redis_connection(store);
  const std::optional<std::string> stored = conn.command({"HGET", store.keys().topics(), topic}).string_or_nil();
  if (!stored) return std::nullopt;
  // Unlike declaring, a document that does not decode fails this read.
  return decode_document(*stored, Unreadable::Fail,
                         [&](std::string_view text) { return topic_entry_from_json(topic, text); });
}

std::vector<DeclaredTopic> redis_list_declared_topics(const RedisStore& store) {
  RedisConnection conn = open_redis_connection(store);
  const RedisReply reply = conn.command({"HGETALL", store.keys().topics()});
  const std::vector<RedisReply>& flat = reply.array();
  std::vector<TopicHashEntry> entries;
  entries.reserve(flat.size() / 2);
  // HGETALL alternates names and values; a trailing name without a value is dropped.
  for (size_t i = 0; i + 1 < flat.size(); i += 2) entries.emplace_back(flat[i].string(), flat[i + 1].string());
  std::span<const TopicHashEntry> rest(entries);
  std::vector<DeclaredTopic> topics;
  while (std::optional<DeclaredTopic> topic = next_declared_topic(rest)) topics.push_back(std::move(*topic));
  return topics;
}

std::vector<TopicLogStat> redis_topic_log_stats(const RedisStore& store, int64_t now) {
  std::vector<SubscriptionRecord> readers = redis_list_subscriptions(store);
  std::erase_if(readers, [](const SubscriptionRecord& s) { return s.mode != TopicMode::Log; });
  // No log subscriptions means no stream reads and no connection.
  if (readers.empty()) return {};
  const RedisKeys keys = store.keys();
  // A cursor at the greatest id has nothing after it, and the server
  // refuses it as an exclusive start: such a reader is not asked about.
  RedisCommands reads;
  // Parallel to `readers`: whether that reader has a reply in the pipeline.
  std::vector<bool> asked;
  for (const SubscriptionRecord& s : readers) {
    const bool ask = !(s.cursor && stream_id_is_last(*s.cursor));
    asked.push_back(ask);
    // Without a cursor the range starts at "-", so the whole stream counts as lag.
    if (ask) reads.add({"XRANGE", keys.topic(s.topic), s.cursor ? stream_start_after(*s.cursor) : "-", "+"});
  }
  RedisConnection conn = open_redis_connection(store);
  // When every reader sits at the last id there is nothing to send, and the pipeline is skipped.
  const std::vector<RedisReply> replies = reads.empty() ? std::vector<RedisReply>{} : conn.pipeline(reads);
  std::vector<TopicLogStat> stats;
  stats.reserve(readers.size());
  size_t next = 0;
  for (size_t i = 0; i < readers.size(); ++i) {
    SubscriptionRecord& s = readers[i];
    // Fields are moved out because `readers` is not used again; an unasked reader keeps lag 0 and
    // no age.
    TopicLogStat stat{std::move(s.topic), std::move(s.subscription_name), std::move(s.cursor), 0, std::nullopt};
    if (asked[i]) {
      // `next` counts only asked readers. For readers [asked, skipped, asked], replies 0 and 1 go
      // to readers 0 and 2.
      const std::vector<RedisReply>& entries = replies.at(next++).array();
      stat.lag = static_cast<int64_t>(entries.size());
      stat.oldest_unacked_age_ms = first_entry_age(entries, now);
    }
    stats.push_back(std::move(stat));
  }
  return stats;
}

}  // namespace tarvel
