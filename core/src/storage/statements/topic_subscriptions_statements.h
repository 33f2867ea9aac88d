// The statements over `topic_subscriptions` (its columns:
// storage/schema/topic_tables.h): registration, pause and resume, the log
// cursor, the listings (whole rows through kSubscriptionRow, topic_rows.h),
// the reads of log subscriptions, the removal of one subscription and the
// reaping of ephemeral subscriptions whose owner is gone.
//
// Every statement that reads log subscriptions binds the mode text "log",
// so a fanout subscription of the same name is never found by it.
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/records.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// The registration of a subscription, one upsert in both dialects:
// INSERT INTO "topic_subscriptions" ("topic", "subscription_name",
//   "task_name", "queue", "active", "durable", "owner_worker_id",
//   "created_at", "priority", "max_retries", "timeout_ms", "mode")
//   VALUES ($1, ..., $12) ON CONFLICT ("topic", "subscription_name")
//   DO UPDATE SET "task_name" = $13, "queue" = $14, "durable" = $15,
//   "owner_worker_id" = $16, "priority" = $17, "max_retries" = $18,
//   "timeout_ms" = $19, "mode" = $20
// An absent owner, priority, max_retries or timeout_ms is DEFAULT in the
// PostgreSQL VALUES row and left out with its column on SQLite; the SET
// list assigns all eight always (a typed NULL when absent), so a
// re-registration replaces the delivery settings whole. "active",
// "created_at" and "cursor" are never assigned: a paused subscription stays
// paused and a log reader keeps its position. The record's cursor is never
// written. Never cacheable (an upsert with DO UPDATE).
sql::Statement upsert_topic_subscriptions(sql::Dialect d, const SubscriptionRecord& row);

// Pause or resume:
// UPDATE "topic_subscriptions" SET "active" = $1 WHERE
//   (("topic_subscriptions"."topic" = $2) AND
//    ("topic_subscriptions"."subscription_name" = $3))
sql::Statement update_topic_subscriptions_active(sql::Dialect d, std::string_view topic,
                                                 std::string_view subscription_name, bool active);

// The monotonic advance of a log reader's cursor:
// UPDATE "topic_subscriptions" SET "cursor" = $1 WHERE
//   (((("topic_subscriptions"."topic" = $2) AND
//      ("topic_subscriptions"."subscription_name" = $3)) AND
//     ("topic_subscriptions"."mode" = $4)) AND
//    (("topic_subscriptions"."cursor" IS NULL) OR
//     ("topic_subscriptions"."cursor" < $5)))
// Binds: cursor, topic, subscription, "log", cursor. No row written means
// no such log subscription, or a cursor already at or past the given one.
sql::Statement update_topic_subscriptions_cursor(sql::Dialect d, std::string_view topic,
                                                 std::string_view subscription_name, std::string_view cursor);

// Every subscription, in the order the store returns them:
// SELECT (the 13 columns) FROM "topic_subscriptions"
sql::Statement select_topic_subscriptions_all(sql::Dialect d);

// The active subscriptions of one topic, oldest first, ties by name:
// SELECT (the 13 columns) FROM "topic_subscriptions" WHERE
//   (("topic_subscriptions"."topic" = $1) AND
//    ("topic_subscriptions"."active" = $2)) ORDER BY
//   "topic_subscriptions"."created_at" ASC,
//   "topic_subscriptions"."subscription_name" ASC
sql::Statement select_topic_subscriptions_active_of_topic(sql::Dialect d, std::string_view topic);

// One log subscription's name, or its cursor (a NULL cursor reads as
// absent):
// SELECT "topic_subscriptions"."subscription_name" (or ."cursor") FROM
//   "topic_subscriptions" WHERE ((("topic_subscriptions"."topic" = $1) AND
//   ("topic_subscriptions"."subscription_name" = $2)) AND
//   ("topic_subscriptions"."mode" = $3)) LIMIT $4
// Binds: topic, subscription, "log", 1.
sql::Statement select_topic_subscriptions_name_of_mode(sql::Dialect d, std::string_view topic,
                                                       std::string_view subscription_name);
sql::Statement select_topic_subscriptions_cursor_of_mode(sql::Dialect d, std::string_view topic,
                                                         std::string_view subscription_name);

// The log subscriptions, each as (topic, name), (topic, name, cursor) or
// (topic, cursor), unordered:
// SELECT (the list) FROM "topic_subscriptions" WHERE
//   ("topic_subscriptions"."mode" = $1)
struct TopicSubscriptionKey {
  std::string topic;
  std::string subscription_name;

  bool operator==(const TopicSubscriptionKey&) const = default;
  static constexpr auto columns() {
    return std::tuple{&TopicSubscriptionKey::topic, &TopicSubscriptionKey::subscription_name};
  }
};
struct TopicSubscriptionCursor {
  std::string topic;
  std::string subscription_name;
  std::optional<std::string> cursor;

  bool operator==(const TopicSubscriptionCursor&) const = default;
  static constexpr auto columns() {
    return std::tuple{&TopicSubscriptionCursor::topic, &TopicSubscriptionCursor::subscription_name,
                      &TopicSubscriptionCursor::cursor};
  }
};
struct TopicCursor {
  std::string topic;
  std::optional<std::string> cursor;

  bool operator==(const TopicCursor&) const = default;
  static constexpr auto columns() { return std::tuple{&TopicCursor::topic, &TopicCursor::cursor}; }
};
sql::Statement select_topic_subscriptions_names_by_mode(sql::Dialect d);
sql::Statement select_topic_subscriptions_cursors_by_mode(sql::Dialect d);
sql::Statement select_topic_subscriptions_topic_cursors_by_mode(sql::Dialect d);

// DELETE FROM "topic_subscriptions" WHERE (("topic_subscriptions"."topic"
//   = $1) AND ("topic_subscriptions"."subscription_name" = $2))
sql::Statement delete_topic_subscriptions_by_topic_name(sql::Dialect d, std::string_view topic,
                                                        std::string_view subscription_name);

// The ephemeral subscriptions (those with an owner) whose owner is not
// among the live workers and which were created before `cutoff`:
// DELETE FROM "topic_subscriptions" WHERE (((
//   "topic_subscriptions"."owner_worker_id" IS NOT NULL) AND
//   ("topic_subscriptions"."owner_worker_id" != ALL($1))) AND
//   ("topic_subscriptions"."created_at" < $2))
// SQLite writes NOT IN (?, ...), and "1=1" for no live worker: every owned
// subscription created before the cutoff goes. Durable subscriptions (no
// owner) never match.
sql::Statement delete_topic_subscriptions_orphaned(sql::Dialect d, std::vector<std::string> live_worker_ids,
                                                   int64_t cutoff);

}  // namespace tarvel::statements
