// Declared topics and subscriptions on the SQL stores, written once for
// SQLite and PostgreSQL: declaring and listing topics; registering,
// pausing, listing and removing subscriptions; the reaping of ephemeral
// subscriptions whose owner stopped heartbeating; and the delivery backlog
// of every subscription.
//
// Declarations and registrations are upserts, so concurrent ones of one
// topic or subscription converge on one row (the last writer's settings
// win). A re-declaration or re-registration writes every setting it carries
// and clears those it leaves absent (retention; owner, priority,
// max_retries, timeout), on both stores alike; it never changes a
// subscription's `active`, `created_at` or `cursor`, nor a topic's
// `created_at`.
//
// Every operation takes one pooled connection and runs its statements
// without a transaction (each commits by itself); the backlog runs its four
// reads one after the other, so its counts may come from slightly different
// moments.
//
// Errors, as QueueError: pool (no connection), storage (a failed
// statement), and the two config texts of sql_declare_topic.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/batch.h"
#include "model/job.h"
#include "model/records.h"
#include "storage/ops/topics.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// Declares a log topic (stamped `now` the first time). Refused, before any
// connection, with config errors: a fanout mode ('only "log" topics are
// declarable, got Fanout') and a negative retention ("topic retention_ms must
// be non-negative"); 0 is kept.
void sql_declare_topic(const SqlStore& store, std::string_view name, TopicMode mode,
                       std::optional<int64_t> retention_ms, int64_t now);

// Every declared topic, in the store's order.
std::vector<DeclaredTopic> sql_list_declared_topics(const SqlStore& store);

// The declared topic of that name, or nothing when it was never declared.
std::optional<DeclaredTopic> sql_get_topic_mode(const SqlStore& store, std::string_view name);

// Creates the subscription, or updates the one of that topic and name (see
// above). The caller fills `active` and `created_at`; the cursor is never
// written here.
void sql_register_subscription(const SqlStore& store, const SubscriptionRecord& row);

// True when the subscription was removed. Its delivery rows stay.
bool sql_unsubscribe(const SqlStore& store, std::string_view topic, std::string_view subscription_name);

// True when the subscription exists (also when the flag already had that
// value).
bool sql_set_subscription_active(const SqlStore& store, std::string_view topic,
                                 std::string_view subscription_name, bool active);

// Every subscription, paused ones included, in the store's order.
std::vector<SubscriptionRecord> sql_list_subscriptions(const SqlStore& store);

// The active subscriptions of one topic, by created_at and then name (the
// order a publish serves them in).
std::vector<SubscriptionRecord> sql_list_topic_subscriptions(const SqlStore& store, std::string_view topic);

// Deletes the subscriptions that have an owner not among `live_worker_ids`
// and were created before now - kEphemeralSubscriptionGraceMs (saturating);
// answers how many. Durable or not plays no part; a subscription without
// owner is never reaped.
uint64_t sql_reap_ephemeral_subscriptions(const SqlStore& store, std::vector<std::string> live_worker_ids,
                                          int64_t now);

// Per subscription, the counts of its pending, running and dead delivery
// jobs and the age at `now` of its oldest pending one, in no particular
// order. Deliveries of subscriptions that no longer exist are not reported.
std::vector<SubscriptionBacklog> sql_topic_backlog_stats(const SqlStore& store, int64_t now);

// A publish, composed of the operations above, the append of
// topic_messages.h and the batch enqueues of enqueue.h, each its own
// transaction: the subscriptions are read, the message appended, then the
// delivery jobs written.
std::vector<Job> sql_publish(const SqlStore& store, const PublishRequest& publish, int64_t now);

}  // namespace tarvel
