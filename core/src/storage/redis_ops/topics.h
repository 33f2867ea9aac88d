// The topics family on Redis: declared topics, subscriptions
// (subscriptions.h) and the lag of log subscriptions.
//
//   topics         hash    topic name -> TopicEntry JSON (model/topic_json.h)
//   topic:<topic>  stream  the topic's messages; each entry has a
//                          "created_at" field (Unix ms, decimal text)
//
// Declaring writes {"mode":"log","retention_ms":…|null,"created_at":…}
// under the topic's field: the created_at of a stored document that reads,
// else `now`; a stored value that does not read is replaced. A fanout mode,
// a negative retention and the topic names the key space cannot hold
// (check_redis_topic_name) are refused before any connection. Reading one
// declaration or the list fails with QueueError Json on a document that
// does not read; the list is in the hash's order.
//
// Log statistics: per log subscription (paused ones too), in the full
// listing's order, the messages after its cursor (all of them without one)
// and the age at `now` of the first of them by its "created_at" (absent
// when there is none or the field is not an integer; never below 0,
// saturating). A cursor is any text a subscriber acknowledged: the range
// starts after its stream-id pair (model/redis_replies.h), so a cursor of
// letters counts from the start of the stream. The reads of all
// subscriptions go in one pipeline; the first failing one fails the call.
//
// Errors: the connection error, QueueError Redis, QueueError Json and the
// config refusals above. Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "storage/redis/store.h"
#include "storage/ops/topics.h"
#include "storage/redis_ops/subscriptions.h"
#include "storage/redis_ops/topic_messages.h"

namespace tarvel {

void redis_declare_topic(const RedisStore& store, std::string_view name, TopicMode mode,
                         std::optional<int64_t> retention_ms, int64_t now);
std::optional<DeclaredTopic> redis_get_topic_mode(const RedisStore& store, std::string_view topic);
std::vector<DeclaredTopic> redis_list_declared_topics(const RedisStore& store);
std::vector<TopicLogStat> redis_topic_log_stats(const RedisStore& store, int64_t now);

class RedisTopicOps final : public TopicOps {
 public:
  explicit RedisTopicOps(RedisStore store) : store_(std::move(store)) {}

  void declare_topic(std::string_view name, TopicMode mode, std::optional<int64_t> retention_ms,
                     int64_t now) const override {
    redis_declare_topic(store_, name, mode, retention_ms, now);
  }
  std::vector<DeclaredTopic> list_declared_topics() const override { return redis_list_declared_topics(store_); }
  std::optional<DeclaredTopic> get_topic_mode(std::string_view name) const override {
    return redis_get_topic_mode(store_, name);
  }
  std::vector<TopicLogStat> topic_log_stats(int64_t now) const override { return redis_topic_log_stats(store_, now); }

  void register_subscription(const SubscriptionRecord& row) const override {
    redis_register_subscription(store_, row);
  }
  bool unsubscribe(std::string_view topic, std::string_view subscription_name) const override {
    return redis_unsubscribe(store_, topic, subscription_name);
  }
  bool set_subscription_active(std::string_view topic, std::string_view subscription_name,
                               bool active) const override {
    return redis_set_subscription_active(store_, topic, subscription_name, active);
  }
  std::vector<SubscriptionRecord> list_subscriptions() const override { return redis_list_subscriptions(store_); }
  std::vector<SubscriptionRecord> list_topic_subscriptions(std::string_view topic) const override {
    return redis_list_topic_subscriptions(store_, topic);
  }
  uint64_t reap_ephemeral_subscriptions(std::vector<std::string> live_worker_ids, int64_t now) const override {
    return redis_reap_ephemeral_subscriptions(store_, live_worker_ids, now);
  }
  std::vector<SubscriptionBacklog> topic_backlog_stats(int64_t now) const override {
    return redis_topic_backlog_stats(store_, now);
  }

  TopicMessageRow append_topic_message(std::string_view topic, const Bytes& payload,
                                       const std::optional<std::string>& metadata,
                                       const std::optional<std::string>& notes,
                                       std::optional<int64_t> expires_at, int64_t now) const override {
    return redis_append_topic_message(store_, topic, payload, metadata, notes, expires_at, now);
  }
  std::vector<TopicMessageRow> read_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                   int64_t limit) const override {
    return redis_read_topic_messages(store_, topic, subscription_name, limit);
  }
  bool ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                        std::string_view cursor) const override {
    return redis_ack_topic_cursor(store_, topic, subscription_name, cursor);
  }
  std::vector<TopicMessageRow> lease_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                    int64_t limit, int64_t visibility_ms,
                                                    int64_t now) const override {
    return redis_lease_topic_messages(store_, topic, subscription_name, limit, visibility_ms, now);
  }
  bool ack_message(std::string_view topic, std::string_view subscription_name,
                   std::string_view message_id) const override {
    return redis_ack_nack_message(store_, topic, subscription_name, message_id, "acked");
  }
  bool nack_message(std::string_view topic, std::string_view subscription_name,
                    std::string_view message_id) const override {
    return redis_ack_nack_message(store_, topic, subscription_name, message_id, "0");
  }
  uint64_t purge_topic_messages(int64_t now, int64_t limit) const override {
    if (limit < 1) return 0;
    return redis_purge_topic_messages(store_, redis_list_subscriptions(store_), now, limit);
  }
  std::vector<Job> publish(const PublishRequest& publish, int64_t now) const override {
    return redis_publish(store_, publish, now);
  }

 private:
  RedisStore store_;
};

}  // namespace tarvel
