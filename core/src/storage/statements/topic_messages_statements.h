// The statements over `topic_messages` and `topic_deliveries`: the append
// of a message, the cursor read, the lease read (messages joined with one
// subscription's delivery rows) and the lease upsert, acknowledgement and
// release of a delivery, the per-subscription message statistics, and the
// purge's reads and deletes. topic_tables.h describes the tables.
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
#include "model/bytes.h"
#include "storage/schema/topic_tables.h"
#include "storage/sql/builder.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

// TopicMessageRow (model/records.h) is read and written in the column order of its table.
template <>
struct RowLayout<TopicMessageRow> {
  static constexpr auto columns() {
    using R = TopicMessageRow;
    using T = sql::TopicMessagesTable;
    return std::tuple{sql::field(T::id, &R::id),
                      sql::field(T::topic, &R::topic),
                      sql::field(T::payload, &R::payload),
                      sql::field(T::metadata, &R::metadata),
                      sql::field(T::notes, &R::notes),
                      sql::field(T::created_at, &R::created_at),
                      sql::field(T::expires_at, &R::expires_at)};
  }
};

}  // namespace tarvel::sql

namespace tarvel::statements {

// One appended message:
// INSERT INTO "topic_messages" ("id", "topic", "payload", "metadata",
//   "notes", "created_at", "expires_at") VALUES ($1, ..., $7)
// An absent metadata, notes or expires_at is DEFAULT on PostgreSQL and left
// out with its column on SQLite.
sql::Statement insert_topic_messages(sql::Dialect d, const TopicMessageRow& row);

// The source of the lease read: every message, each beside the delivery row
// that `subscription_name` holds for it, if any:
// "topic_messages" LEFT OUTER JOIN "topic_deliveries" ON
//   ((("topic_deliveries"."topic" = "topic_messages"."topic") AND
//     ("topic_deliveries"."subscription_name" = $n)) AND
//    ("topic_deliveries"."message_id" = "topic_messages"."id"))
// The subscription is matched inside ON, so another subscription's delivery
// row never hides a message: it comes back with NULL delivery columns.
sql::LeftJoin topic_messages_join_deliveries(std::string_view subscription_name);

// The messages of `topic` that `subscription_name` may lease now, oldest
// first: those it never leased, and those it leased without acknowledging
// whose lease ran out at or before `now`:
// SELECT (the whole topic_messages row) FROM (the join above, $1) WHERE
//   (("topic_messages"."topic" = $2) AND (("topic_deliveries"."message_id"
//   IS NULL) OR (("topic_deliveries"."acked" = $3) AND
//   ("topic_deliveries"."lease_expires_at" <= $4))))
//   ORDER BY "topic_messages"."id" ASC LIMIT $5
// Binds: subscription, topic, false, now, limit. Rows: TopicMessageRow.
sql::Statement select_topic_messages_leasable(sql::Dialect d, std::string_view subscription_name,
                                              std::string_view topic, int64_t now, int64_t limit);

// The messages of `topic` after a read position, oldest first:
// SELECT (the whole topic_messages row) FROM "topic_messages" WHERE
//   ("topic_messages"."topic" = $1) ORDER BY "topic_messages"."id" ASC LIMIT $2
// With a cursor the filter becomes (("topic_messages"."topic" = $1) AND
// ("topic_messages"."id" > $2)) and the limit moves to $3.
sql::Statement select_topic_messages_after(sql::Dialect d, std::string_view topic,
                                           const std::optional<std::string>& after_id, int64_t limit);

// The lease of one message to one subscription, conditional and returning:
// INSERT INTO "topic_deliveries" ("topic", "subscription_name",
//   "message_id", "acked", "attempts", "lease_expires_at", "delivered_at")
//   VALUES ($1, ..., $7) ON CONFLICT ("topic", "subscription_name",
//   "message_id") DO UPDATE SET "acked" = $8, "attempts" =
//   ("topic_deliveries"."attempts" + $9), "lease_expires_at" = $10,
//   "delivered_at" = $11 WHERE (("topic_deliveries"."acked" = $12) AND
//   ("topic_deliveries"."lease_expires_at" <= $13))
//   RETURNING "topic_deliveries"."message_id"
// Binds: topic, subscription, message, false, 1, lease end, now; false, 1,
// lease end, now; false, now. A row comes back exactly when this statement
// leased the message: a first delivery, or a renewal of an unacknowledged
// delivery whose lease had run out at `now`. Where a concurrent lease got
// there first (its row is live, or acknowledged) nothing is written and no
// row comes back, so two leases never both hand out one message. Never
// cacheable (an upsert with DO UPDATE).
sql::Statement upsert_topic_deliveries_lease(sql::Dialect d, std::string_view topic,
                                             std::string_view subscription_name, std::string_view message_id,
                                             int64_t lease_expires_at, int64_t now);

// The acknowledgement and the release (nack) of an unacknowledged delivery:
// UPDATE "topic_deliveries" SET "acked" = $1 (or "lease_expires_at" = $1)
//   WHERE ((("topic_deliveries"."topic" = $2) AND
//   (("topic_deliveries"."subscription_name" = $3) AND
//   ("topic_deliveries"."message_id" = $4))) AND
//   ("topic_deliveries"."acked" = $5))
// Binds: true (or 0), topic, subscription, message, false.
sql::Statement update_topic_deliveries_acked(sql::Dialect d, std::string_view topic,
                                             std::string_view subscription_name, std::string_view message_id);
sql::Statement update_topic_deliveries_released(sql::Dialect d, std::string_view topic,
                                                std::string_view subscription_name,
                                                std::string_view message_id);

// The message statistics of one read position: how many messages follow it
// and the oldest created_at among them (absent when none does).
struct TopicMessageStatsRow {
  int64_t count = 0;
  std::optional<int64_t> oldest_created_at;

  bool operator==(const TopicMessageStatsRow&) const = default;
  static constexpr auto columns() {
    return std::tuple{&TopicMessageStatsRow::count, &TopicMessageStatsRow::oldest_created_at};
  }
};

// SELECT COUNT(*), min("topic_messages"."created_at") FROM "topic_messages"
//   WHERE ("topic_messages"."topic" = $1) LIMIT $2
// With a cursor (the id of the last message read) the filter becomes
//   (("topic_messages"."topic" = $1) AND ("topic_messages"."id" > $2)),
// strictly after it, and the limit moves to $3. The limit is 1: the
// aggregate yields exactly one row, read with first().
sql::Statement select_topic_messages_stats(sql::Dialect d, std::string_view topic,
                                           const std::optional<std::string>& after_id);

// The purge's reads of message ids:
// expired, of any topic:
//   SELECT "topic_messages"."id" FROM "topic_messages" WHERE
//   (("topic_messages"."expires_at" IS NOT NULL) AND
//    ("topic_messages"."expires_at" <= $1)) LIMIT $2
// at or before a cursor floor of one topic:
//   ... WHERE (("topic_messages"."topic" = $1) AND ("topic_messages"."id" <= $2)) LIMIT $3
// the oldest of one topic:
//   ... WHERE ("topic_messages"."topic" = $1) ORDER BY "topic_messages"."id" ASC LIMIT $2
sql::Statement select_topic_messages_ids_expired(sql::Dialect d, int64_t now, int64_t limit);
sql::Statement select_topic_messages_ids_up_to(sql::Dialect d, std::string_view topic, std::string_view floor,
                                               int64_t limit);
sql::Statement select_topic_messages_ids_of_topic(sql::Dialect d, std::string_view topic, int64_t limit);

// Per message of `message_ids` in `topic`, how many subscriptions have
// acknowledged it (messages without an acknowledgement give no row):
// SELECT "topic_deliveries"."message_id", COUNT(*) FROM "topic_deliveries"
//   WHERE ((("topic_deliveries"."topic" = $1) AND
//   ("topic_deliveries"."message_id" = ANY($2))) AND
//   ("topic_deliveries"."acked" = $3)) GROUP BY "topic_deliveries"."message_id"
// SQLite writes IN (?, ...) with one bind per id, "1=0" for none.
struct MessageAckCount {
  std::string message_id;
  int64_t count = 0;

  bool operator==(const MessageAckCount&) const = default;
  static constexpr auto columns() {
    return std::tuple{&MessageAckCount::message_id, &MessageAckCount::count};
  }
};
sql::Statement select_topic_deliveries_acked_counts(sql::Dialect d, std::string_view topic,
                                                    std::vector<std::string> message_ids);

// Every (topic, subscription) pair that holds delivery rows, once each:
// SELECT DISTINCT "topic_deliveries"."topic",
//   "topic_deliveries"."subscription_name" FROM "topic_deliveries"
// Rows: TopicSubscriptionKey (topic_subscriptions_statements.h).
sql::Statement select_topic_deliveries_subscriptions(sql::Dialect d);

// The purge of messages by id, then of their delivery rows with the same
// ids (one array bind on PostgreSQL; SQLite writes IN (?, ...), "1=0" for
// none):
// DELETE FROM "topic_messages" WHERE ("topic_messages"."id" = ANY($1))
// DELETE FROM "topic_deliveries" WHERE ("topic_deliveries"."message_id" = ANY($1))
sql::Statement delete_topic_messages_by_ids(sql::Dialect d, std::vector<std::string> ids);
sql::Statement delete_topic_deliveries_by_message_ids(sql::Dialect d, std::vector<std::string> message_ids);

}  // namespace tarvel::statements
