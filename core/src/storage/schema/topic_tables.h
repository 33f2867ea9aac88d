// The tables of topics as the query layer sees them, each column with the
// SQL type it is bound and read with, in declaration order:
//
//   topic_subscriptions  one row per subscription of a topic [topic,
//                     subscription_name]: where its deliveries go, the
//                     overrides of their queue defaults, the topic's mode as
//                     stored text ("fanout" or "log") and a log reader's
//                     cursor.
//   topics            the declared topics [name]: mode text, retention.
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

struct TopicSubscriptionsTable : TableRef {
  constexpr TopicSubscriptionsTable() : TableRef("topic_subscriptions") {}
  static constexpr Column topic{"topic_subscriptions", "topic", SqlType::Text, false};
  static constexpr Column subscription_name{"topic_subscriptions", "subscription_name", SqlType::Text, false};
  static constexpr Column task_name{"topic_subscriptions", "task_name", SqlType::Text, false};
  static constexpr Column queue{"topic_subscriptions", "queue", SqlType::Text, false};
  static constexpr Column active{"topic_subscriptions", "active", SqlType::Bool, false};
  static constexpr Column durable{"topic_subscriptions", "durable", SqlType::Bool, false};
  static constexpr Column owner_worker_id{"topic_subscriptions", "owner_worker_id", SqlType::Text, true};
  static constexpr Column created_at{"topic_subscriptions", "created_at", SqlType::Int64, false};
  static constexpr Column priority{"topic_subscriptions", "priority", SqlType::Int32, true};
  static constexpr Column max_retries{"topic_subscriptions", "max_retries", SqlType::Int32, true};
  static constexpr Column timeout_ms{"topic_subscriptions", "timeout_ms", SqlType::Int64, true};
  static constexpr Column mode{"topic_subscriptions", "mode", SqlType::Text, false};
  static constexpr Column cursor{"topic_subscriptions", "cursor", SqlType::Text, true};
  static constexpr std::array<Column, 13> all{
      topic,      subscription_name, task_name,   queue,      active, durable, owner_worker_id,
      created_at, priority,          max_retries, timeout_ms, mode,   cursor};
};
inline constexpr TopicSubscriptionsTable topic_subscriptions;

struct TopicsTable : TableRef {
  constexpr TopicsTable() : TableRef("topics") {}
  static constexpr Column name{"topics", "name", SqlType::Text, false};
  static constexpr Column mode{"topics", "mode", SqlType::Text, false};
  static constexpr Column retention_ms{"topics", "retention_ms", SqlType::Int64, true};
  static constexpr Column created_at{"topics", "created_at", SqlType::Int64, false};
  static constexpr std::array<Column, 4> all{name, mode, retention_ms, created_at};
};
inline constexpr TopicsTable topics;

struct TopicMessagesTable : TableRef {
  constexpr TopicMessagesTable() : TableRef("topic_messages") {}
  static constexpr Column id{"topic_messages", "id", SqlType::Text, false};
  static constexpr Column topic{"topic_messages", "topic", SqlType::Text, false};
  static constexpr Column payload{"topic_messages", "payload", SqlType::Bytes, false};
  static constexpr Column metadata{"topic_messages", "metadata", SqlType::Text, true};
  static constexpr Column notes{"topic_messages", "notes", SqlType::Text, true};
  static constexpr Column created_at{"topic_messages", "created_at", SqlType::Int64, false};
  static constexpr Column expires_at{"topic_messages", "expires_at", SqlType::Int64, true};
  static constexpr std::array<Column, 7> all{id, topic, payload, metadata, notes, created_at, expires_at};
};
inline constexpr TopicMessagesTable topic_messages;

struct TopicDeliveriesTable : TableRef {
  constexpr TopicDeliveriesTable() : TableRef("topic_deliveries") {}
  static constexpr Column topic{"topic_deliveries", "topic", SqlType::Text, false};
  static constexpr Column subscription_name{"topic_deliveries", "subscription_name", SqlType::Text, false};
  static constexpr Column message_id{"topic_deliveries", "message_id", SqlType::Text, false};
  static constexpr Column acked{"topic_deliveries", "acked", SqlType::Bool, false};
  static constexpr Column attempts{"topic_deliveries", "attempts", SqlType::Int32, false};
  static constexpr Column lease_expires_at{"topic_deliveries", "lease_expires_at", SqlType::Int64, false};
  static constexpr Column delivered_at{"topic_deliveries", "delivered_at", SqlType::Int64, false};
  static constexpr std::array<Column, 7> all{topic,    subscription_name, message_id,  acked,
                                             attempts, lease_expires_at,  delivered_at};
};
inline constexpr TopicDeliveriesTable topic_deliveries;

}  // namespace tarvel::sql
