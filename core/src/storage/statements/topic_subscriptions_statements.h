// The statements over `topic_subscriptions` built so far (its columns:
// storage/schema/topic_tables.h): the removal of one subscription and the
// reaping of ephemeral subscriptions whose owner is gone.
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql/statement.h"

namespace tarvel::statements {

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
