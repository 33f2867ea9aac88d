// TopicOps: topics and their subscriptions, the messages of log topics,
// and the publish that feeds both.
//
// Declarations and subscriptions. Declaring a topic and registering a
// subscription are upserts, so concurrent ones of one topic or
// subscription converge on one record (the last writer's settings win). A
// re-declaration or re-registration writes every setting it carries and
// clears those it leaves absent (retention; owner, priority, max_retries,
// timeout); it never changes a subscription's `active`, `created_at` or
// `cursor`, nor a topic's `created_at`.
//
// Log messages. A log topic keeps its messages (ids UUID v7, so in append
// order); a log subscription reads them either by cursor or by lease:
//   - cursors: a cursor read returns the messages after the subscription's
//     cursor and never moves it; the cursor moves only forward, by text
//     order of the message ids;
//   - leases: per subscription and message at most one delivery, absent
//     (never leased), leased (unacknowledged, lease end after now), run out
//     or released (unacknowledged, lease end at or before now; a nack sets
//     it to 0) or acknowledged (final). A lease takes, oldest first, the
//     messages never leased or run out, each only while it is still
//     leasable. Invariant: two leases never both return one message while
//     its lease runs; a lease that meets a concurrent one returns fewer
//     messages than its limit rather than the same ones. A failed lease
//     leases nothing.
// Reads and leases through a subscription that does not exist, or is not a
// log subscription, and those with a limit below 1, return nothing.
//
// On Redis (storage/redis_ops/topic_messages.h) a message id is the stream
// entry id "<ms>-<seq>", and cursors compare as those pairs of numbers (a
// text that is not one reads as 0-0); a delivery keeps its lease end, or
// "acked", or "0", and no attempt count. Its purge differs: the expiry
// applies to topics with a log subscription or a declaration only, the
// cursor rule trims without a limit, the limit bounds each deletion step
// per topic, and a message's delivery states go only with a message that
// every log subscription acknowledged. A publish there writes the message
// and its delivery jobs in one transaction: both or neither.
//
// Errors, as QueueError: the store's failures (pool, storage, redis), and
// the config texts of declare_topic.
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/bytes.h"
#include "model/job.h"
#include "model/publish_request.h"
#include "model/records.h"
#include "model/topic_mode.h"

namespace tarvel {

// How long an ephemeral subscription outlives its owner's silence at least:
// one created at or after now - kEphemeralSubscriptionGraceMs is never
// reaped.
inline constexpr int64_t kEphemeralSubscriptionGraceMs = 60000;

class TopicOps {
 public:
  virtual ~TopicOps() = default;

  // Declares a log topic (stamped `now` the first time). Refused, before
  // the store is touched, with config errors: a fanout mode ('only "log"
  // topics are declarable, got Fanout') and a negative retention ("topic
  // retention_ms must be non-negative"); 0 is kept.
  virtual void declare_topic(std::string_view name, TopicMode mode, std::optional<int64_t> retention_ms,
                             int64_t now) const = 0;

  // Every declared topic, in the store's order.
  virtual std::vector<DeclaredTopic> list_declared_topics() const = 0;

  // The declared topic of that name, or nothing when it was never declared.
  virtual std::optional<DeclaredTopic> get_topic_mode(std::string_view name) const = 0;

  // Creates the subscription, or updates the one of that topic and name
  // (see above). The caller fills `active` and `created_at`; the cursor is
  // never written here.
  virtual void register_subscription(const SubscriptionRecord& row) const = 0;

  // True when the subscription was removed. Its deliveries stay.
  virtual bool unsubscribe(std::string_view topic, std::string_view subscription_name) const = 0;

  // True when the subscription exists (also when the flag already had that
  // value).
  virtual bool set_subscription_active(std::string_view topic, std::string_view subscription_name,
                                       bool active) const = 0;

  // Every subscription, paused ones included, in the store's order.
  virtual std::vector<SubscriptionRecord> list_subscriptions() const = 0;

  // The active subscriptions of one topic, by created_at and then name (the
  // order a publish serves them in).
  virtual std::vector<SubscriptionRecord> list_topic_subscriptions(std::string_view topic) const = 0;

  // Deletes the subscriptions that have an owner not among
  // `live_worker_ids` and were created before now -
  // kEphemeralSubscriptionGraceMs (saturating); answers how many. Durable
  // or not plays no part; a subscription without owner is never reaped.
  virtual uint64_t reap_ephemeral_subscriptions(std::vector<std::string> live_worker_ids,
                                                int64_t now) const = 0;

  // Per subscription, the counts of its Pending, Running and Dead delivery
  // jobs and the age at `now` of its oldest Pending one, in no particular
  // order. Deliveries of subscriptions that no longer exist are not
  // reported. The counts may come from slightly different moments.
  virtual std::vector<SubscriptionBacklog> topic_backlog_stats(int64_t now) const = 0;

  // Appends one message (a new UUID v7 id, created at `now`) and returns it
  // as written.
  virtual TopicMessageRow append_topic_message(std::string_view topic, const Bytes& payload,
                                               const std::optional<std::string>& metadata,
                                               const std::optional<std::string>& notes,
                                               std::optional<int64_t> expires_at, int64_t now) const = 0;

  // Up to `limit` messages after the log subscription's cursor (from the
  // start without one), oldest first. Expired messages are returned too.
  virtual std::vector<TopicMessageRow> read_topic_messages(std::string_view topic,
                                                           std::string_view subscription_name,
                                                           int64_t limit) const = 0;

  // Moves the log subscription's cursor to `cursor` when it has none or one
  // before it; true when it moved.
  virtual bool ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                std::string_view cursor) const = 0;

  // One entry per log subscription (paused ones included), in the store's
  // order; ages at `now`.
  virtual std::vector<TopicLogStat> topic_log_stats(int64_t now) const = 0;

  // Leases up to `limit` messages to the log subscription until now +
  // visibility_ms (saturating), oldest first (see above).
  virtual std::vector<TopicMessageRow> lease_topic_messages(std::string_view topic,
                                                            std::string_view subscription_name, int64_t limit,
                                                            int64_t visibility_ms, int64_t now) const = 0;

  // Acknowledges, or releases at once, an unacknowledged delivery (also one
  // whose lease ran out); false when the subscription holds none for that
  // message.
  virtual bool ack_message(std::string_view topic, std::string_view subscription_name,
                           std::string_view message_id) const = 0;
  virtual bool nack_message(std::string_view topic, std::string_view subscription_name,
                            std::string_view message_id) const = 0;

  // Deletes, with their deliveries, at most `limit` messages that nobody
  // needs any more, and answers how many messages it deleted:
  //   - expired ones (expires_at at or before `now`), of any topic;
  //   - of a topic whose log subscriptions all have a cursor, those at or
  //     before the lowest cursor (a subscription without cursor protects
  //     its whole topic from this rule);
  //   - of a topic with deliveries, those every subscription that holds
  //     deliveries for it has acknowledged, unless one of the topic's log
  //     subscriptions holds none (it reads by cursor, or has not leased
  //     yet).
  // A limit below 1 does nothing. No delivery outlives its message. When
  // the limit runs out, topics not reached wait for the next call.
  virtual uint64_t purge_topic_messages(int64_t now, int64_t limit) const = 0;

  // A publish: one delivery job per active fanout subscription of the topic
  // (the active subscriptions by created_at, then name), and the payload
  // appended to the topic's log when one of them is a log subscription, or
  // else when the topic is declared log. The message expires at the
  // publish's expires_at; failing that, for a declared topic read without a
  // log subscription, at now + its retention_ms (saturating); else never.
  // The message is appended before the jobs are stored, and stays when
  // they fail. With an idempotency key each job carries its delivery unique
  // key and a job already live under that key is returned in its place.
  // Answers the jobs in subscription order, none when there is no fanout
  // subscription.
  virtual std::vector<Job> publish(const PublishRequest& publish, int64_t now) const = 0;
};

}  // namespace tarvel
