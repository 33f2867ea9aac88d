// The SQL stores' side of TopicOps' declarations, subscriptions, backlog and
// publish (storage/ops/topics.h; the messages of log topics are in
// topic_messages.h), written once for SQLite and PostgreSQL over `topics`
// and `topic_subscriptions`.
//
// Declarations and registrations are upserts that assign every setting
// column, an absent one as NULL, on both stores alike, and never `active`,
// `created_at` or `cursor`. Every operation but the publish takes one
// pooled connection and runs its statements without a transaction (each
// commits by itself).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/publish_request.h"
#include "model/job.h"
#include "model/records.h"
#include "storage/ops/topics.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// TopicOps::declare_topic: the checks, then one upsert of `topics`.
void sql_declare_topic(const SqlStore& store, std::string_view name, TopicMode mode,
                       std::optional<int64_t> retention_ms, int64_t now);

// TopicOps::list_declared_topics and get_topic_mode: one SELECT each.
std::vector<DeclaredTopic> sql_list_declared_topics(const SqlStore& store);
std::optional<DeclaredTopic> sql_get_topic_mode(const SqlStore& store, std::string_view name);

// TopicOps::register_subscription: one upsert of `topic_subscriptions`.
void sql_register_subscription(const SqlStore& store, const SubscriptionRecord& row);

// TopicOps::unsubscribe: one DELETE; the `topic_deliveries` rows stay.
bool sql_unsubscribe(const SqlStore& store, std::string_view topic, std::string_view subscription_name);

// TopicOps::set_subscription_active: one UPDATE of `active`; true when the
// row exists.
bool sql_set_subscription_active(const SqlStore& store, std::string_view topic,
                                 std::string_view subscription_name, bool active);

// TopicOps::list_subscriptions and list_topic_subscriptions: one SELECT
// each.
std::vector<SubscriptionRecord> sql_list_subscriptions(const SqlStore& store);
std::vector<SubscriptionRecord> sql_list_topic_subscriptions(const SqlStore& store, std::string_view topic);

// TopicOps::reap_ephemeral_subscriptions: one DELETE, also on SQLite, with
// the whole live list bound (split into chunks, it would delete the owners
// of one chunk that are live in another).
uint64_t sql_reap_ephemeral_subscriptions(const SqlStore& store, std::vector<std::string> live_worker_ids,
                                          int64_t now);

// TopicOps::topic_backlog_stats: four reads one after the other on one
// connection (the subscriptions, the delivery jobs' status counts and
// oldest Pending one in `jobs`, the dead counts in `dead_letter`), joined in
// memory.
std::vector<SubscriptionBacklog> sql_topic_backlog_stats(const SqlStore& store, int64_t now);

// TopicOps::publish, composed of the operations above, the append of
// topic_messages.h and the batch enqueues of enqueue.h, each its own
// transaction: the subscriptions are read (and, without a log
// subscription, the declaration), the message appended, then the delivery
// jobs written.
std::vector<Job> sql_publish(const SqlStore& store, const PublishRequest& publish, int64_t now);

}  // namespace tarvel
