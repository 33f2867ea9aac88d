// The two tables of log topics as the query layer sees them, each column
// with the SQL type it is bound and read with, in declaration order:
//
//   topic_messages    the kept messages of a log topic [id]. Ids are UUID v7
//                     texts, so ordering them as text orders messages by
//                     creation (to the millisecond); a read cursor is the id
//                     of the last message read. expires_at NULL never expires.
//   topic_deliveries  one row per message and subscription that leased it
//                     [topic, subscription_name, message_id]: whether it was
//                     acknowledged, how often it was delivered, and until
//                     when the current lease holds (Unix milliseconds).
//
// `all` is each table's whole-row select list and INSERT column order.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

struct TopicMessagesTable : TableRef {
  constexpr TopicMessagesTable() : TableRef("topic_messages") {}
  static constexpr Column id{"topic_messages", "id", SqlType::Text, false};
  static constexpr Column topic{"topic_messages", "topic", SqlType::Text, false};
  static constexpr Column payload{"topic_messages", "payload", SqlType::Bytes, false};
  static constexpr Column metadata{"topic_messages", "metadata", SqlType::Text, true};
  static constexpr Column notes{"topic_messages", "notes", SqlType::Text, true};
  static constexpr Column created_at{"topic_messages", "created_at", SqlType::Int64, false};
  static constexpr Column expires_at{"topic_messages", "expires_at", SqlType::Int64, true};
  static constexpr std::array<Column, 7> all{id, topic, payload, metadata, notes, created_at,
                                             expires_at};
};
inline constexpr TopicMessagesTable topic_messages;

struct TopicDeliveriesTable : TableRef {
  constexpr TopicDeliveriesTable() : TableRef("topic_deliveries") {}
  static constexpr Column topic{"topic_deliveries", "topic", SqlType::Text, false};
  static constexpr Column subscription_name{"topic_deliveries", "subscription_name",
                                            SqlType::Text, false};
  static constexpr Column message_id{"topic_deliveries", "message_id", SqlType::Text, false};
  static constexpr Column acked{"topic_deliveries", "acked", SqlType::Bool, false};
  static constexpr Column attempts{"topic_deliveries", "attempts", SqlType::Int32, false};
  static constexpr Column lease_expires_at{"topic_deliveries", "lease_expires_at",
                                           SqlType::Int64, false};
  static constexpr Column delivered_at{"topic_deliveries", "delivered_at", SqlType::Int64, false};
  static constexpr std::array<Column, 7> all{topic,    subscription_name, message_id,  acked,
                                             attempts, lease_expires_at,  delivered_at};
};
inline constexpr TopicDeliveriesTable topic_deliveries;

}  // namespace tarvel::sql
