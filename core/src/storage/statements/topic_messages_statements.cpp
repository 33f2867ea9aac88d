#include "storage/statements/topic_messages_statements.h"

#include <utility>

#include "storage/schema/topic_tables.h"

namespace tarvel::statements {

using sql::col;
using sql::topic_deliveries;
using sql::topic_messages;

sql::Statement insert_topic_messages(sql::Dialect d, const TopicMessageRow& r) {
  return sql::insert_row(d, topic_messages, topic_messages.all,
                         sql::insert_values(TopicMessageRow::columns(), r));
}

sql::LeftJoin topic_messages_join_deliveries(std::string_view subscription_name) {
  return sql::LeftJoin{topic_messages, topic_deliveries,
                       (col(topic_deliveries.topic) == col(topic_messages.topic) &&
                        col(topic_deliveries.subscription_name) == subscription_name) &&
                           col(topic_deliveries.message_id) == col(topic_messages.id)};
}

sql::Statement select_topic_messages_leasable(sql::Dialect d, std::string_view subscription_name,
                                              std::string_view topic, int64_t now, int64_t limit) {
  const sql::Cond never_leased = sql::is_null(topic_deliveries.message_id);
  const sql::Cond lease_lapsed =
      col(topic_deliveries.acked) == false && col(topic_deliveries.lease_expires_at) <= now;
  sql::Select s;
  s.columns(topic_messages.all)
      .from(topic_messages_join_deliveries(subscription_name))
      .where(col(topic_messages.topic) == topic && (never_leased || lease_lapsed))
      .order_by(sql::asc(topic_messages.id))
      .limit(limit);
  return s.build(d);
}

sql::Statement select_topic_messages_stats(sql::Dialect d, std::string_view topic,
                                           const std::optional<std::string>& after_id) {
  sql::Select s;
  s.columns({sql::count_star(), sql::min_of(topic_messages.created_at)})
      .from(topic_messages)
      .where(col(topic_messages.topic) == topic);
  if (after_id) s.and_where(col(topic_messages.id) > *after_id);
  s.limit(int64_t{1});
  return s.build(d);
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
