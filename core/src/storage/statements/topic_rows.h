// The rows of `topic_subscriptions` and `topics` read as records, through
// column mappings (storage/sql/row_reader.h) over the whole rows of
// topic_tables.h. A stored mode text reads as Log exactly when it is "log";
// every other text, case variants included, is Fanout. Everything else is
// stored as the record holds it.
#pragma once

#include <tuple>

#include "model/records.h"
#include "storage/schema/topic_tables.h"
#include "storage/sql/row_reader.h"

namespace tarvel::statements {

// A subscription with its cursor: the 13 columns of topic_subscriptions.
inline constexpr auto kSubscriptionRow = sql::row_columns<SubscriptionRecord>([] {
  using R = SubscriptionRecord;
  using T = sql::TopicSubscriptionsTable;
  return std::tuple{sql::field(T::topic, &R::topic),
                    sql::field(T::subscription_name, &R::subscription_name),
                    sql::field(T::task_name, &R::task_name),
                    sql::field(T::queue, &R::queue),
                    sql::field(T::active, &R::active),
                    sql::field(T::durable, &R::durable),
                    sql::field(T::owner_worker_id, &R::owner_worker_id),
                    sql::field(T::created_at, &R::created_at),
                    sql::field(T::priority, &R::priority),
                    sql::field(T::max_retries, &R::max_retries),
                    sql::field(T::timeout_ms, &R::timeout_ms),
                    sql::field<sql::TopicModeText>(T::mode, &R::mode),
                    sql::field(T::cursor, &R::cursor)};
}());

// A declared topic: the four columns of topics.
inline constexpr auto kDeclaredTopicRow = sql::row_columns<DeclaredTopic>(
    std::tuple{sql::field(sql::topics.name, &DeclaredTopic::name),
               sql::field<sql::TopicModeText>(sql::topics.mode, &DeclaredTopic::mode),
               sql::field(sql::topics.retention_ms, &DeclaredTopic::retention_ms),
               sql::field(sql::topics.created_at, &DeclaredTopic::created_at)});

static_assert(sql::columns_of(kSubscriptionRow) == sql::TopicSubscriptionsTable::all);
static_assert(sql::columns_of(kDeclaredTopicRow) == sql::TopicsTable::all);

}  // namespace tarvel::statements
