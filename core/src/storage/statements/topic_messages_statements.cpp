/*
 * Builds each statement over topic_messages and topic_deliveries as a pure function that assembles
 * a Select, Insert, Update or Delete from column conditions and renders it for the dialect with
 * build(d). The lease path runs in order: select_topic_messages_leasable finds candidates through
 * the left join, upsert_topic_deliveries_lease claims each one, and the acked or released update
 * then closes or reopens that claim through the shared open_delivery filter. The purge path reads
 * message ids through the ids selects and the acked counts, then deletes messages and their
 * delivery rows by id list.
 */
#include "storage/statements/topic_messages_statements.h"

#include <utility>

#include "storage/schema/topic_tables.h"

namespace tarvel::statements {

using sql::col;
using sql::topic_deliveries;
using sql::topic_messages;

// The column list is topic_messages.all while the values come from RowLayout<TopicMessageRow>, so
// both must follow the table's column order for each value to land in its column.
sql::Statement insert_topic_messages(sql::Dialect d, const TopicMessageRow& r) {
  return sql::insert_row(d, topic_messages, topic_messages.all,
                         sql::insert_values(sql::RowLayout<TopicMessageRow>::columns(), r));
}

sql::LeftJoin topic_messages_join_deliveries(std::string_view subscription_name) {
  // If the subscription test moved from ON to WHERE, a message with no delivery row (all delivery
  // columns NULL) would fail it and drop out, so never-leased messages would vanish from the lease
  // read.
  return sql::LeftJoin{topic_messages, topic_deliveries,
                       (col(topic_deliveries.topic) == col(topic_messages.topic) &&
                        col(topic_deliveries.subscription_name) == subscription_name) &&
                           col(topic_deliveries.message_id) == col(topic_messages.id)};
}

sql::Statement select_topic_messages_leasable(sql::Dialect d, std::string_view subscription_name,
                                              std::string_view topic, int64_t now, int64_t limit) {
  const sql::Cond never_leased = sql::is_null(topic_deliveries.message_id);
  // The bound is inclusive: a lease ending at 1000 is leasable again at now 1000. A released
  // delivery (lease_expires_at 0) passes for any now of 0 or more, and an acknowledged row never
  // passes.
  const sql::Cond lease_lapsed =
      col(topic_deliveries.acked) == false && col(topic_deliveries.lease_expires_at) <= now;
  sql::Select s;
  // Ordering by id before the limit makes each batch the lowest ids. A candidate claimed by
  // another leaser after this read fails the same lapse test in the upsert and returns no row.
  s.columns(topic_messages.all)
      .from(topic_messages_join_deliveries(subscription_name))
      .where(col(topic_messages.topic) == topic && (never_leased || lease_lapsed))
      .order_by(sql::asc(topic_messages.id))
      .limit(limit);
  return s.build(d);
}

sql::Statement select_topic_messages_after(sql::Dialect d, std::string_view topic,
                                           const std::optional<std::string>& after_id, int64_t limit) {
  sql::Select s;
  s.columns(topic_messages.all).from(topic_messages).where(col(topic_messages.topic) == topic);
  // The comparison is strict, so passing the id of the last message read does not return that
  // message again.
  if (after_id) s.and_where(col(topic_messages.id) > *after_id);
  s.order_by(sql::asc(topic_messages.id)).limit(limit);
  return s.build(d);
}

sql::Statement upsert_topic_deliveries_lease(sql::Dialect d, std::string_view topic,
                                             std::string_view subscription_name, std::string_view message_id,
                                             int64_t lease_expires_at, int64_t now) {
  using T = sql::TopicDeliveriesTable;
  // A first delivery starts unacknowledged with one attempt.
  sql::InsertRow row;
  row.set(T::topic, topic)
      .set(T::subscription_name, subscription_name)
      .set(T::message_id, message_id)
      .set(T::acked, false)
      .set(T::attempts, int32_t{1})
      .set(T::lease_expires_at, lease_expires_at)
      .set(T::delivered_at, now);
  sql::Assignments set;
  // On conflict, attempts adds one to the stored count rather than resetting it: a row at 2
  // becomes 3.
  set.set(T::acked, sql::Arg(false))
      .set(T::attempts, col(T::attempts) + sql::Arg(int32_t{1}))
      .set(T::lease_expires_at, sql::Arg(lease_expires_at))
      .set(T::delivered_at, sql::Arg(now));
  return sql::Insert(topic_deliveries)
      .row(std::move(row))
      .on_conflict_do_update_where({T::topic, T::subscription_name, T::message_id}, std::move(set),
                                   col(T::acked) == false && col(T::lease_expires_at) <= now)
      .returning({T::message_id})
      .build(d);
}

namespace {

// Ack and release match only an unacknowledged row, so a second ack updates nothing, and a release
// after an ack leaves the ack in place.
sql::Cond open_delivery(std::string_view topic, std::string_view subscription_name,
                        std::string_view message_id) {
  using T = sql::TopicDeliveriesTable;
  return (col(T::topic) == topic &&
          (col(T::subscription_name) == subscription_name && col(T::message_id) == message_id)) &&
         col(T::acked) == false;
}

}  // namespace

sql::Statement update_topic_deliveries_acked(sql::Dialect d, std::string_view topic,
                                             std::string_view subscription_name,
                                             std::string_view message_id) {
  return sql::Update(topic_deliveries)
      .set(topic_deliveries.acked, true)
      .where(open_delivery(topic, subscription_name, message_id))
      .build(d);
}

sql::Statement update_topic_deliveries_released(sql::Dialect d, std::string_view topic,
                                                std::string_view subscription_name,
                                                std::string_view message_id) {
  return sql::Update(topic_deliveries)
      .set(topic_deliveries.lease_expires_at, int64_t{0})
      .where(open_delivery(topic, subscription_name, message_id))
      .build(d);
}

sql::Statement select_topic_messages_stats(sql::Dialect d, std::string_view topic,
                                           const std::optional<std::string>& after_id) {
  sql::Select s;
  s.columns({sql::count_star(), sql::min_of(topic_messages.created_at)})
      .from(topic_messages)
      .where(col(topic_messages.topic) == topic);
  // Strict as in select_topic_messages_after, so the statistics count exactly the messages that a
  // read from the same cursor would still return.
  if (after_id) s.and_where(col(topic_messages.id) > *after_id);
  s.limit(int64_t{1});
  return s.build(d);
}

// No ORDER BY, so which expired ids fill the limit is left to the store.
sql::Statement select_topic_messages_ids_expired(sql::Dialect d, int64_t now, int64_t limit) {
  return sql::Select()
      .column(topic_messages.id)
      .from(topic_messages)
      .where(sql::is_not_null(topic_messages.expires_at) && col(topic_messages.expires_at) <= now)
      .limit(limit)
      .build(d);
}

sql::Statement select_topic_messages_ids_up_to(sql::Dialect d, std::string_view topic, std::string_view floor,
                                               int64_t limit) {
  // Inclusive, unlike the strict cursor reads: the floor id itself is returned.
  return sql::Select()
      .column(topic_messages.id)
      .from(topic_messages)
      .where(col(topic_messages.topic) == topic && col(topic_messages.id) <= floor)
      .limit(limit)
      .build(d);
}

sql::Statement select_topic_messages_ids_of_topic(sql::Dialect d, std::string_view topic, int64_t limit) {
  // Ascending order makes the limit take the topic's oldest ids.
  return sql::Select()
      .column(topic_messages.id)
      .from(topic_messages)
      .where(col(topic_messages.topic) == topic)
      .order_by(sql::asc(topic_messages.id))
      .limit(limit)
      .build(d);
}

sql::Statement select_topic_deliveries_acked_counts(sql::Dialect d, std::string_view topic,
                                                    std::vector<std::string> message_ids) {
  // Messages with no acknowledged delivery produce no row, so a caller must read a missing id as
  // zero.
  return sql::Select()
      .columns({topic_deliveries.message_id, sql::count_star()})
      .from(topic_deliveries)
      .where((col(topic_deliveries.topic) == topic &&
              sql::in_list(topic_deliveries.message_id, std::move(message_ids))) &&
             col(topic_deliveries.acked) == true)
      .group_by({topic_deliveries.message_id})
      .build(d);
}

sql::Statement select_topic_deliveries_subscriptions(sql::Dialect d) {
  // DISTINCT folds the one row per message into one row per pair.
  return sql::Select()
      .distinct()
      .columns({topic_deliveries.topic, topic_deliveries.subscription_name})
      .from(topic_deliveries)
      .build(d);
}

sql::Statement delete_topic_messages_by_ids(sql::Dialect d, std::vector<std::string> ids) {
  return sql::Delete(topic_messages).where(sql::in_list(topic_messages.id, std::move(ids))).build(d);
}

sql::Statement delete_topic_deliveries_by_message_ids(sql::Dialect d, std::vector<std::string> message_ids) {
  return sql::Delete(topic_deliveries)
      .where(sql::in_list(topic_deliveries.message_id, std::move(message_ids)))
      .build(d);
}

}  // namespace tarvel::statements
