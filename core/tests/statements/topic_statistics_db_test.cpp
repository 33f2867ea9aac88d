// The topic reads run on freshly migrated SQLite and PostgreSQL stores: which
// messages a subscription may lease, the message statistics after a read
// position, and the dead entries per subscription.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "migrated_store.h"
#include "storage/schema/topic_tables.h"
#include "storage/sql/builder.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/topic_messages_statements.h"
#include "support/dead_letter_sample.h"

namespace tarvel::statements {
namespace {

using testing::dialect_param_name;
using testing::MigratedStoreTest;

class TopicStatisticsDb : public MigratedStoreTest {
 protected:
  void message(std::string id, std::string topic, int64_t created_at) {
    ASSERT_EQ(
        conn().execute(insert_topic_messages(d(), {std::move(id), std::move(topic), Bytes{1}, std::nullopt,
                                                   std::nullopt, created_at, std::nullopt})),
        1);
  }

  void delivery(std::string_view topic, std::string_view subscription, std::string_view message_id,
                bool acked, int64_t lease_expires_at) {
    const auto& t = sql::topic_deliveries;
    ASSERT_EQ(conn().execute(sql::Insert(t)
                                 .row(sql::InsertRow()
                                          .set(t.topic, topic)
                                          .set(t.subscription_name, subscription)
                                          .set(t.message_id, message_id)
                                          .set(t.acked, acked)
                                          .set(t.attempts, 1)
                                          .set(t.lease_expires_at, lease_expires_at)
                                          .set(t.delivered_at, 0))
                                 .build(d())),
              1);
  }

  std::vector<std::string> leasable(std::string_view subscription, std::string_view topic, int64_t now,
                                    int64_t limit) {
    std::vector<std::string> ids;
    for (TopicMessageRow& row :
         conn().load<TopicMessageRow>(select_topic_messages_leasable(d(), subscription, topic, now, limit))) {
      ids.push_back(std::move(row.id));
    }
    return ids;
  }

  TopicMessageStatsRow stats(std::string_view topic, std::optional<std::string> after) {
    auto row = conn().first<TopicMessageStatsRow>(select_topic_messages_stats(d(), topic, after));
    EXPECT_TRUE(row.has_value());
    return row.value_or(TopicMessageStatsRow{-1, std::nullopt});
  }
};

using Ids = std::vector<std::string>;

TEST_P(TopicStatisticsDb, LeasableMessagesOfOneSubscription) {
  const int64_t now = 1000;
  message("m1", "t", 1);  // acknowledged by s long ago: never again
  message("m2", "t", 2);  // leased by s, lease ends exactly now
  message("m3", "t", 3);  // leased only by another subscription
  message("m4", "t", 4);  // leased by s, lease still running
  message("m5", "t", 5);  // never leased by anyone
  message("m0", "u", 0);  // another topic
  delivery("t", "s", "m1", true, 0);
  delivery("t", "s", "m2", false, now);
  delivery("t", "other", "m3", false, now + 500);
  delivery("t", "s", "m4", false, now + 1);
  // A delivery row of s under another topic for the same id must not match.
  delivery("u", "s", "m5", true, 0);

  EXPECT_EQ(leasable("s", "t", now, 100), (Ids{"m2", "m3", "m5"}));
  EXPECT_EQ(leasable("s", "t", now, 2), (Ids{"m2", "m3"}));
  EXPECT_EQ(leasable("s", "t", now - 1, 100), (Ids{"m3", "m5"}));
  // For the other subscription only its own row counts.
  EXPECT_EQ(leasable("other", "t", now, 100), (Ids{"m1", "m2", "m4", "m5"}));
  EXPECT_EQ(leasable("s", "u", now, 100), Ids{"m0"});
  EXPECT_EQ(leasable("s", "none", now, 100), Ids{});
}

TEST_P(TopicStatisticsDb, MessageStatisticsAfterAReadPosition) {
  EXPECT_EQ(stats("t", std::nullopt), (TopicMessageStatsRow{0, std::nullopt}));
  message("m1", "t", 30);
  message("m2", "t", 10);
  message("m3", "t", 20);
  message("m4", "u", 1);
  EXPECT_EQ(stats("t", std::nullopt), (TopicMessageStatsRow{3, 10}));
  // Strictly after the cursor.
  EXPECT_EQ(stats("t", std::string("m1")), (TopicMessageStatsRow{2, 10}));
  EXPECT_EQ(stats("t", std::string("m2")), (TopicMessageStatsRow{1, 20}));
  EXPECT_EQ(stats("t", std::string("m3")), (TopicMessageStatsRow{0, std::nullopt}));
}

TEST_P(TopicStatisticsDb, DeadEntriesPerSubscription) {
  auto dead = [&](std::string id, std::optional<TopicSubscription> pair) {
    ASSERT_EQ(conn().execute(insert_dead_letter(d(), testing::sample_dead_letter(std::move(id)), pair)), 1);
  };
  dead("d1", TopicSubscription{"t", "s"});
  dead("d2", TopicSubscription{"t", "s"});
  dead("d3", TopicSubscription{"t", "s2"});
  dead("d4", TopicSubscription{"u", "s"});
  dead("d5", std::nullopt);  // not a delivery: not counted
  // A row with a subscription but no topic is read, not refused.
  conn().execute(sql::Update(sql::dead_letter)
                     .set(sql::dead_letter.subscription_name, "s3")
                     .where(sql::col(sql::dead_letter.id) == "d5")
                     .build(d()));

  auto counts = conn().load<SubscriptionDeadCount>(count_dead_letter_by_subscription(d()));
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return std::tie(a.topic, a.subscription_name) < std::tie(b.topic, b.subscription_name);
  });
  EXPECT_EQ(counts, (std::vector<SubscriptionDeadCount>{
                        {std::nullopt, "s3", 1}, {"t", "s", 2}, {"t", "s2", 1}, {"u", "s", 1}}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, TopicStatisticsDb,
                         ::testing::Values(sql::Dialect::Sqlite, sql::Dialect::Postgres), dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
