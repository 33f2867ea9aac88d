// Golden texts of the topic reads: the lease read over the join of messages
// and one subscription's deliveries, the per-position message statistics,
// and the dead-letter count per subscription.
#include <gtest/gtest.h>

#include "statement_golden.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/topic_messages_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlValue;
using testing::expect_both;
using testing::qualified_list;

// A message is kept when the join found no delivery row of this subscription (message_id IS NULL),
// or when that row is unacked and its lease ends at or before now. With now 1000, a lease ending
// at 1000 is leasable and one ending at 1001 is not. Ordering by id before LIMIT makes each batch
// start at the lowest ids.
TEST(TopicStatisticsText, LeasableMessagesReadThroughTheJoin) {
  // The subscription is bound inside ON, so it is $1; the topic follows.
  expect_both([](Dialect d) { return select_topic_messages_leasable(d, "mailer", "orders", 1000, 25); },
              "SELECT " +
                  qualified_list("topic_messages", {"id", "topic", "payload", "metadata", "notes",
                                                    "created_at", "expires_at"}) +
                  " FROM (\"topic_messages\" LEFT OUTER JOIN \"topic_deliveries\" ON "
                  "(((\"topic_deliveries\".\"topic\" = \"topic_messages\".\"topic\") AND "
                  "(\"topic_deliveries\".\"subscription_name\" = $1)) AND "
                  "(\"topic_deliveries\".\"message_id\" = \"topic_messages\".\"id\"))) WHERE "
                  "((\"topic_messages\".\"topic\" = $2) AND ((\"topic_deliveries\".\"message_id\" IS "
                  "NULL) OR ((\"topic_deliveries\".\"acked\" = $3) AND "
                  "(\"topic_deliveries\".\"lease_expires_at\" <= $4)))) ORDER BY "
                  "\"topic_messages\".\"id\" ASC LIMIT $5",
              {SqlValue::text("mailer"), SqlValue::text("orders"), SqlValue::boolean(false),
               SqlValue::int64(1000), SqlValue::int64(25)});
}

TEST(TopicStatisticsText, MessageStatisticsFromTheStartAndAfterACursor) {
  // With no cursor, only the topic filters. COUNT(*) with min(created_at) yields one aggregate
  // row, so the LIMIT bind of 1 never cuts anything, and an empty topic gives 0 and NULL.
  expect_both([](Dialect d) { return select_topic_messages_stats(d, "orders", std::nullopt); },
              "SELECT COUNT(*), min(\"topic_messages\".\"created_at\") FROM \"topic_messages\" "
              "WHERE (\"topic_messages\".\"topic\" = $1) LIMIT $2",
              {SqlValue::text("orders"), SqlValue::int64(1)});
  // A cursor adds id > $2, so counting starts strictly after the read position, and the limit bind
  // moves to $3.
  expect_both([](Dialect d) { return select_topic_messages_stats(d, "orders", std::string("m7")); },
              "SELECT COUNT(*), min(\"topic_messages\".\"created_at\") FROM \"topic_messages\" WHERE "
              "((\"topic_messages\".\"topic\" = $1) AND (\"topic_messages\".\"id\" > $2)) LIMIT $3",
              {SqlValue::text("orders"), SqlValue::text("m7"), SqlValue::int64(1)});
}

TEST(TopicStatisticsText, DeadLettersPerSubscription) {
  // Rows with a NULL subscription_name are dropped before grouping. The topic is still a grouping
  // column, so a row with a subscription but a NULL topic forms its own group. The statement has
  // no binds.
  expect_both([](Dialect d) { return count_dead_letter_by_subscription(d); },
              "SELECT \"dead_letter\".\"topic\", \"dead_letter\".\"subscription_name\", "
              "count(\"dead_letter\".\"id\") FROM \"dead_letter\" WHERE "
              "(\"dead_letter\".\"subscription_name\" IS NOT NULL) GROUP BY "
              "\"dead_letter\".\"topic\", \"dead_letter\".\"subscription_name\"",
              {});
}

}  // namespace
}  // namespace tarvel::statements
