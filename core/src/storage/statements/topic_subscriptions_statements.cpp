/*
 * Builds each statement over topic_subscriptions as a pure function that renders a builder for the
 * dialect. The registration upsert derives its VALUES row from the kSubscriptionRow mapping,
 * narrows it to the twelve registration columns, and narrows that row again to the eight
 * reassigned columns that become its SET assignments. The log reads and the cursor advance share
 * the log_subscription filter, which pins the mode to kLogMode, while the listings, pause, delete
 * and reap match on columns alone.
 */
#include "storage/statements/topic_subscriptions_statements.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "storage/schema/topic_tables.h"
#include "storage/sql/builder.h"
#include "storage/statements/topic_rows.h"

namespace tarvel::statements {

using sql::col;
using sql::topic_subscriptions;

namespace {

using T = sql::TopicSubscriptionsTable;

// The registration's columns: every column but the cursor, which only a
// log reader's acknowledgement writes.
constexpr std::array<sql::Column, 12> kRegisterColumns{
    T::topic,           T::subscription_name, T::task_name, T::queue,       T::active,     T::durable,
    T::owner_worker_id, T::created_at,        T::priority,  T::max_retries, T::timeout_ms, T::mode};

// What a re-registration replaces.
constexpr std::array<sql::Column, 8> kReassignedColumns{T::task_name,       T::queue,    T::durable,
                                                        T::owner_worker_id, T::priority, T::max_retries,
                                                        T::timeout_ms,      T::mode};

// This must equal the stored text that topic_rows.h reads as Log, since any other stored text
// reads as Fanout and is never matched here.
constexpr std::string_view kLogMode = "log";

sql::Cond log_subscription(std::string_view topic, std::string_view subscription_name) {
  return (col(T::topic) == topic && col(T::subscription_name) == subscription_name) &&
         col(T::mode) == kLogMode;
}

// LIMIT 1 cannot cut a real match: topic and name form the conflict target of the upsert, so at
// most one row has that pair.
sql::Statement select_of_log_subscription(sql::Dialect d, const sql::Column& column, std::string_view topic,
                                          std::string_view subscription_name) {
  return sql::Select()
      .column(column)
      .from(topic_subscriptions)
      .where(log_subscription(topic, subscription_name))
      .limit(int64_t{1})
      .build(d);
}

// No ORDER BY, so rows come back in whatever order the store returns them.
sql::Statement select_by_log_mode(sql::Dialect d, std::initializer_list<sql::SelectItem> items) {
  return sql::Select().columns(items).from(topic_subscriptions).where(col(T::mode) == kLogMode).build(d);
}

}  // namespace

sql::Statement upsert_topic_subscriptions(sql::Dialect d, const SubscriptionRecord& row) {
  // Selecting kRegisterColumns drops the cursor from the row taken from the record, so a
  // registration never writes it.
  const sql::InsertRow values = sql::insert_values(kSubscriptionRow.fields, row).select(kRegisterColumns);
  const sql::InsertRow reassigned = values.select(kReassignedColumns);
  sql::Assignments set;
  // Each remaining slot becomes a fresh bind argument, so the SET values repeat those of VALUES as
  // new placeholders rather than referring to the conflicting row.
  for (const sql::InsertRow::Slot& slot : reassigned.slots()) set.set(slot.column, sql::Arg(slot.value));
  return sql::Insert(topic_subscriptions)
      .row(values)
      .on_conflict_do_update({T::topic, T::subscription_name}, std::move(set))
      .build(d);
}

sql::Statement update_topic_subscriptions_active(sql::Dialect d, std::string_view topic,
                                                 std::string_view subscription_name, bool active) {
  return sql::Update(topic_subscriptions)
      .set(T::active, active)
      .where(col(T::topic) == topic && col(T::subscription_name) == subscription_name)
      .build(d);
}

sql::Statement update_topic_subscriptions_cursor(sql::Dialect d, std::string_view topic,
                                                 std::string_view subscription_name,
                                                 std::string_view cursor) {
  return sql::Update(topic_subscriptions)
      .set(T::cursor, cursor)
      .where(log_subscription(topic, subscription_name) &&
             (sql::is_null(T::cursor) || col(T::cursor) < cursor))
      .build(d);
}

sql::Statement select_topic_subscriptions_all(sql::Dialect d) {
  return sql::Select().columns(T::all).from(topic_subscriptions).build(d);
}

sql::Statement select_topic_subscriptions_active_of_topic(sql::Dialect d, std::string_view topic) {
  return sql::Select()
      .columns(T::all)
      .from(topic_subscriptions)
      .where(col(T::topic) == topic && col(T::active) == true)
      .order_by({sql::asc(T::created_at), sql::asc(T::subscription_name)})
      .build(d);
}

sql::Statement select_topic_subscriptions_name_of_mode(sql::Dialect d, std::string_view topic,
                                                       std::string_view subscription_name) {
  return select_of_log_subscription(d, T::subscription_name, topic, subscription_name);
}

sql::Statement select_topic_subscriptions_cursor_of_mode(sql::Dialect d, std::string_view topic,
                                                         std::string_view subscription_name) {
  return select_of_log_subscription(d, T::cursor, topic, subscription_name);
}

sql::Statement select_topic_subscriptions_names_by_mode(sql::Dialect d) {
  return select_by_log_mode(d, {T::topic, T::subscription_name});
}

sql::Statement select_topic_subscriptions_cursors_by_mode(sql::Dialect d) {
  return select_by_log_mode(d, {T::topic, T::subscription_name, T::cursor});
}

sql::Statement select_topic_subscriptions_topic_cursors_by_mode(sql::Dialect d) {
  return select_by_log_mode(d, {T::topic, T::cursor});
}

sql::Statement delete_topic_subscriptions_by_topic_name(sql::Dialect d, std::string_view topic,
                                                        std::string_view subscription_name) {
  return sql::Delete(topic_subscriptions)
      .where(col(topic_subscriptions.topic) == topic &&
             col(topic_subscriptions.subscription_name) == subscription_name)
      .build(d);
}

sql::Statement delete_topic_subscriptions_orphaned(sql::Dialect d, std::vector<std::string> live_worker_ids,
                                                   int64_t cutoff) {
  return sql::Delete(topic_subscriptions)
      .where((sql::is_not_null(topic_subscriptions.owner_worker_id) &&
              sql::not_in_list(topic_subscriptions.owner_worker_id, std::move(live_worker_ids))) &&
             col(topic_subscriptions.created_at) < cutoff)
      .build(d);
}

}  // namespace tarvel::statements
