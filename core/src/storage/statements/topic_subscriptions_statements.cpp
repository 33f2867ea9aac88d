#include "storage/statements/topic_subscriptions_statements.h"

#include <utility>

#include "storage/schema/topic_tables.h"
#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::topic_subscriptions;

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
