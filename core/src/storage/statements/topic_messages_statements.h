// The statements over `topic_messages` built so far: the append of a
// message, the lease read (messages joined with one subscription's delivery
// rows), the per-subscription message statistics, and the purge of messages
// with their delivery rows. topic_tables.h
// describes the tables.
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

#include "model/bytes.h"
#include "storage/schema/topic_tables.h"
#include "storage/sql/builder.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// One topic_messages row, field for field in column order: the row type of a
// whole-row read and the values of the insert.
struct TopicMessageRow {
  std::string id;
  std::string topic;
  Bytes payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;

  bool operator==(const TopicMessageRow&) const = default;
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

// The purge of messages by id, then of their delivery rows with the same
// ids (one array bind on PostgreSQL; SQLite writes IN (?, ...), "1=0" for
// none):
// DELETE FROM "topic_messages" WHERE ("topic_messages"."id" = ANY($1))
// DELETE FROM "topic_deliveries" WHERE ("topic_deliveries"."message_id" = ANY($1))
sql::Statement delete_topic_messages_by_ids(sql::Dialect d, std::vector<std::string> ids);
sql::Statement delete_topic_deliveries_by_message_ids(sql::Dialect d, std::vector<std::string> message_ids);

}  // namespace tarvel::statements
