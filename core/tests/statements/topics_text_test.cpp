// Golden texts of the topic statements: declarations, subscriptions and
// their cursor, the cursor read and the lease of log messages, and the
// purge's reads, pinned text for text in both dialects with their binds.
#include <gtest/gtest.h>

#include "statement_golden.h"
#include "storage/statements/topic_messages_statements.h"
#include "storage/statements/topic_subscriptions_statements.h"
#include "storage/statements/topics_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlType;
using sql::SqlValue;
using testing::expect_both;
using testing::expect_statement;
using testing::qualified_list;
using testing::sqlite_spelling;

// Appends b to a copy of a, so the VALUES binds and the SET binds can be written as two lists in
// the order the statement numbers them.
std::vector<SqlValue> concat(std::vector<SqlValue> a, const std::vector<SqlValue>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every subscription read selects these thirteen columns ending with cursor; the registration
// insert names only the first twelve.
const std::string kSubscriptionList =
    qualified_list("topic_subscriptions", {"topic", "subscription_name", "task_name", "queue", "active",
                                           "durable", "owner_worker_id", "created_at", "priority",
                                           "max_retries", "timeout_ms", "mode", "cursor"});
// The seven message columns selected by each message read, the same list the lease read uses.
const std::string kMessageList = qualified_list(
    "topic_messages", {"id", "topic", "payload", "metadata", "notes", "created_at", "expires_at"});
// Shared WHERE clause of the two log-mode single reads: topic, subscription and mode are bound as
// $1 to $3, so the LIMIT that follows is $4.
const std::string kLogSubscription =
    "(((\"topic_subscriptions\".\"topic\" = $1) AND (\"topic_subscriptions\".\"subscription_name\" = $2)) "
    "AND (\"topic_subscriptions\".\"mode\" = $3))";

// A re-declaration assigns the retention always: NULL when none is given.
TEST(TopicsText, DeclarationUpsertAndReads) {
  // Prefix shared by the Postgres form of both declaration cases; only the VALUES tuple and the
  // SET numbering differ.
  const std::string head =
      "INSERT INTO \"topics\" (\"name\", \"mode\", \"retention_ms\", \"created_at\") VALUES ";
  // On a conflicting name, mode and retention_ms are overwritten while created_at keeps the value
  // first inserted.
  const std::string conflict = " ON CONFLICT (\"name\") DO UPDATE SET \"mode\" = ";
  // With a retention, the binds run name, mode, retention, created_at, then the two SET values
  // mode and retention again: six in all.
  expect_both([](Dialect d) { return upsert_topics(d, {"orders", TopicMode::Log, 60000, 7}); },
              head + "($1, $2, $3, $4)" + conflict + "$5, \"retention_ms\" = $6",
              {SqlValue::text("orders"), SqlValue::text("log"), SqlValue::int64(60000), SqlValue::int64(7),
               SqlValue::text("log"), SqlValue::int64(60000)},
              /*cacheable=*/false);
  // Without a retention, the VALUES tuple loses its retention bind, so the SET binds become $4 and
  // $5, and the retention one is a typed Int64 NULL.
  const std::vector<SqlValue> bare{SqlValue::text("orders"), SqlValue::text("log"), SqlValue::int64(7),
                                   SqlValue::text("log"), SqlValue::null(SqlType::Int64)};
  // One declaration rendered separately in each dialect, because the two texts differ in shape and
  // not only in spelling.
  const DeclaredTopic no_retention{"orders", TopicMode::Log, std::nullopt, 7};
  // Postgres keeps the retention_ms column and writes DEFAULT in its slot, so the tuple stays four
  // wide with only three binds.
  expect_statement(upsert_topics(Dialect::Postgres, no_retention),
                   head + "($1, $2, DEFAULT, $3)" + conflict + "$4, \"retention_ms\" = $5", bare, false);
  // SQLite instead drops retention_ms from the column list. The binds are the same five values as
  // for Postgres.
  expect_statement(
      upsert_topics(Dialect::Sqlite, no_retention),
      "INSERT INTO `topics` (`name`, `mode`, `created_at`) VALUES (?, ?, ?) ON CONFLICT (`name`) "
      "DO UPDATE SET `mode` = ?, `retention_ms` = ?",
      bare, false);

  // One column list serves both topic reads.
  const std::string list = qualified_list("topics", {"name", "mode", "retention_ms", "created_at"});
  expect_both([](Dialect d) { return select_topics_all(d); }, "SELECT " + list + " FROM \"topics\"", {});
  // The single-name read bounds the result with LIMIT, bound as a second value of 1.
  expect_both([](Dialect d) { return select_topics_by_name(d, "orders"); },
              "SELECT " + list + " FROM \"topics\" WHERE (\"topics\".\"name\" = $1) LIMIT $2",
              {SqlValue::text("orders"), SqlValue::int64(1)});
}

// The SET list assigns the eight delivery settings always (NULL when
// absent) and never active, created_at or cursor.
TEST(TopicsText, SubscriptionRegistrationUpsert) {
  // The insert names twelve columns and leaves out cursor, so a new subscription row starts with
  // whatever the schema gives cursor.
  const std::string columns =
      "INSERT INTO \"topic_subscriptions\" (\"topic\", \"subscription_name\", \"task_name\", \"queue\", "
      "\"active\", \"durable\", \"owner_worker_id\", \"created_at\", \"priority\", \"max_retries\", "
      "\"timeout_ms\", \"mode\") VALUES ";
  // Builds the conflict clause with its eight SET assignments numbered from first. For example,
  // set_list(13) gives task_name = $13 through mode = $20, right after twelve VALUES binds.
  auto set_list = [](int first) {
    std::string out = " ON CONFLICT (\"topic\", \"subscription_name\") DO UPDATE SET ";
    const char* names[] = {"task_name", "queue",       "durable",    "owner_worker_id",
                           "priority",  "max_retries", "timeout_ms", "mode"};
    for (int i = 0; i < 8; ++i) {
      if (i > 0) out += ", ";
      out += "\"" + std::string(names[i]) + "\" = $" + std::to_string(first + i);
    }
    return out;
  };
  // All twelve inserted fields are set. The last field, the cursor value "ignored", appears in no
  // bind below, because neither the column list nor the SET list carries cursor.
  SubscriptionRecord full{"orders",
                          "billing",
                          "bill",
                          "q",
                          true,
                          false,
                          std::string("w1"),
                          5,
                          9,
                          3,
                          int64_t{1000},
                          TopicMode::Log,
                          std::string("ignored")};
  // The SET binds repeat the values of the eight settings in SET order, not column order, so
  // durable (false) comes third, after task_name and queue.
  const std::vector<SqlValue> set_binds{
      SqlValue::text("bill"), SqlValue::text("q"), SqlValue::boolean(false), SqlValue::text("w1"),
      SqlValue::int32(9),     SqlValue::int32(3),  SqlValue::int64(1000),    SqlValue::text("log")};
  // Twelve VALUES binds plus eight SET binds make twenty, numbered $1 to $20.
  expect_both([&](Dialect d) { return upsert_topic_subscriptions(d, full); },
              columns + "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)" + set_list(13),
              concat({SqlValue::text("orders"), SqlValue::text("billing"), SqlValue::text("bill"),
                      SqlValue::text("q"), SqlValue::boolean(true), SqlValue::boolean(false),
                      SqlValue::text("w1"), SqlValue::int64(5), SqlValue::int32(9), SqlValue::int32(3),
                      SqlValue::int64(1000), SqlValue::text("log")},
                     set_binds),
              /*cacheable=*/false);

  // Owner, priority, max_retries, timeout_ms and the cursor are absent here.
  const SubscriptionRecord bare{"orders",     "billing",         "bill",      "q",          true,
                                true,         std::nullopt,      5,           std::nullopt, std::nullopt,
                                std::nullopt, TopicMode::Fanout, std::nullopt};
  // The four absent settings drop out of the VALUES binds, leaving eight. The SET list still binds
  // all eight settings, with the absent ones as typed NULLs, so a re-registration overwrites
  // earlier values with NULL.
  const std::vector<SqlValue> binds = concat(
      {SqlValue::text("orders"), SqlValue::text("billing"), SqlValue::text("bill"), SqlValue::text("q"),
       SqlValue::boolean(true), SqlValue::boolean(true), SqlValue::int64(5), SqlValue::text("fanout")},
      {SqlValue::text("bill"), SqlValue::text("q"), SqlValue::boolean(true), SqlValue::null(SqlType::Text),
       SqlValue::null(SqlType::Int32), SqlValue::null(SqlType::Int32), SqlValue::null(SqlType::Int64),
       SqlValue::text("fanout")});
  // Postgres writes DEFAULT for each of the four absent columns and keeps twelve positions with
  // eight binds, so the SET numbering starts at $9.
  expect_statement(
      upsert_topic_subscriptions(Dialect::Postgres, bare),
      columns + "($1, $2, $3, $4, $5, $6, DEFAULT, $7, DEFAULT, DEFAULT, DEFAULT, $8)" + set_list(9), binds,
      false);
  // SQLite leaves the absent columns out: eight columns, eight placeholders, and the same SET
  // clause in SQLite spelling.
  expect_statement(upsert_topic_subscriptions(Dialect::Sqlite, bare),
                   "INSERT INTO `topic_subscriptions` (`topic`, `subscription_name`, `task_name`, `queue`, "
                   "`active`, `durable`, `created_at`, `mode`) VALUES (?, ?, ?, ?, ?, ?, ?, ?)" +
                       sqlite_spelling(set_list(9)),
                   binds, false);
}

TEST(TopicsText, SubscriptionUpdatesAndReads) {
  // Activation is matched by topic and subscription only, with no mode condition.
  expect_both(
      [](Dialect d) { return update_topic_subscriptions_active(d, "t", "s", false); },
      "UPDATE \"topic_subscriptions\" SET \"active\" = $1 WHERE ((\"topic_subscriptions\".\"topic\" = "
      "$2) AND (\"topic_subscriptions\".\"subscription_name\" = $3))",
      {SqlValue::boolean(false), SqlValue::text("t"), SqlValue::text("s")});
  // The cursor only moves forward, and only on a log-mode subscription: the row matches when its
  // cursor is NULL or compares below the new id, so writing m9 over m9 or over a later id matches
  // no row. The new id is bound twice, as $1 and $5.
  expect_both(
      [](Dialect d) { return update_topic_subscriptions_cursor(d, "t", "s", "m9"); },
      "UPDATE \"topic_subscriptions\" SET \"cursor\" = $1 WHERE ((((\"topic_subscriptions\".\"topic\" "
      "= $2) AND (\"topic_subscriptions\".\"subscription_name\" = $3)) AND "
      "(\"topic_subscriptions\".\"mode\" = $4)) AND ((\"topic_subscriptions\".\"cursor\" IS NULL) OR "
      "(\"topic_subscriptions\".\"cursor\" < $5)))",
      {SqlValue::text("m9"), SqlValue::text("t"), SqlValue::text("s"), SqlValue::text("log"),
       SqlValue::text("m9")});
  expect_both([](Dialect d) { return select_topic_subscriptions_all(d); },
              "SELECT " + kSubscriptionList + " FROM \"topic_subscriptions\"", {});
  // Active subscriptions of a topic come in creation order, with the name breaking ties, so equal
  // created_at values still give a fixed order.
  expect_both(
      [](Dialect d) { return select_topic_subscriptions_active_of_topic(d, "t"); },
      "SELECT " + kSubscriptionList +
          " FROM \"topic_subscriptions\" WHERE ((\"topic_subscriptions\".\"topic\" = $1) AND "
          "(\"topic_subscriptions\".\"active\" = $2)) ORDER BY \"topic_subscriptions\".\"created_at\" "
          "ASC, \"topic_subscriptions\".\"subscription_name\" ASC",
      {SqlValue::text("t"), SqlValue::boolean(true)});
  // Binds of both log-mode single reads: the three clause values, then a LIMIT of 1.
  const std::vector<SqlValue> one{SqlValue::text("t"), SqlValue::text("s"), SqlValue::text("log"),
                                  SqlValue::int64(1)};
  expect_both([](Dialect d) { return select_topic_subscriptions_name_of_mode(d, "t", "s"); },
              "SELECT \"topic_subscriptions\".\"subscription_name\" FROM \"topic_subscriptions\" WHERE " +
                  kLogSubscription + " LIMIT $4",
              one);
  expect_both([](Dialect d) { return select_topic_subscriptions_cursor_of_mode(d, "t", "s"); },
              "SELECT \"topic_subscriptions\".\"cursor\" FROM \"topic_subscriptions\" WHERE " +
                  kLogSubscription + " LIMIT $4",
              one);
  // The three by-mode reads share this tail, and the mode log is their only bind.
  const std::string by_mode = " FROM \"topic_subscriptions\" WHERE (\"topic_subscriptions\".\"mode\" = $1)";
  expect_both([](Dialect d) { return select_topic_subscriptions_names_by_mode(d); },
              "SELECT " + qualified_list("topic_subscriptions", {"topic", "subscription_name"}) + by_mode,
              {SqlValue::text("log")});
  expect_both(
      [](Dialect d) { return select_topic_subscriptions_cursors_by_mode(d); },
      "SELECT " + qualified_list("topic_subscriptions", {"topic", "subscription_name", "cursor"}) + by_mode,
      {SqlValue::text("log")});
  expect_both([](Dialect d) { return select_topic_subscriptions_topic_cursors_by_mode(d); },
              "SELECT " + qualified_list("topic_subscriptions", {"topic", "cursor"}) + by_mode,
              {SqlValue::text("log")});
}

TEST(TopicsText, CursorReadLeaseAckAndNack) {
  // Without a cursor, a topic's messages are read from the lowest id upwards.
  expect_both([](Dialect d) { return select_topic_messages_after(d, "t", std::nullopt, 10); },
              "SELECT " + kMessageList +
                  " FROM \"topic_messages\" WHERE (\"topic_messages\".\"topic\" = $1) ORDER BY "
                  "\"topic_messages\".\"id\" ASC LIMIT $2",
              {SqlValue::text("t"), SqlValue::int64(10)});
  // A cursor adds id > $2, so the read resumes strictly after the last seen id, and the limit
  // moves to $3.
  expect_both([](Dialect d) { return select_topic_messages_after(d, "t", std::string("m2"), 10); },
              "SELECT " + kMessageList +
                  " FROM \"topic_messages\" WHERE ((\"topic_messages\".\"topic\" = $1) AND "
                  "(\"topic_messages\".\"id\" > $2)) ORDER BY \"topic_messages\".\"id\" ASC LIMIT $3",
              {SqlValue::text("t"), SqlValue::text("m2"), SqlValue::int64(10)});

  // The lease applies only over a delivery still leasable at now, and says
  // so by returning the message id.
  expect_both(
      [](Dialect d) { return upsert_topic_deliveries_lease(d, "t", "s", "m1", 31000, 1000); },
      "INSERT INTO \"topic_deliveries\" (\"topic\", \"subscription_name\", \"message_id\", \"acked\", "
      "\"attempts\", \"lease_expires_at\", \"delivered_at\") VALUES ($1, $2, $3, $4, $5, $6, $7) ON "
      "CONFLICT (\"topic\", \"subscription_name\", \"message_id\") DO UPDATE SET \"acked\" = $8, "
      "\"attempts\" = (\"topic_deliveries\".\"attempts\" + $9), \"lease_expires_at\" = $10, "
      "\"delivered_at\" = $11 WHERE ((\"topic_deliveries\".\"acked\" = $12) AND "
      "(\"topic_deliveries\".\"lease_expires_at\" <= $13)) RETURNING "
      "\"topic_deliveries\".\"message_id\"",
      {SqlValue::text("t"), SqlValue::text("s"), SqlValue::text("m1"), SqlValue::boolean(false),
       SqlValue::int32(1), SqlValue::int64(31000), SqlValue::int64(1000), SqlValue::boolean(false),
       SqlValue::int32(1), SqlValue::int64(31000), SqlValue::int64(1000), SqlValue::boolean(false),
       SqlValue::int64(1000)},
      /*cacheable=*/false);

  // Shared tail of ack and release: the full delivery key as $2 to $4, plus acked = false. Either
  // statement therefore touches only an open delivery and leaves an already acked one as it is.
  const std::string open =
      " WHERE (((\"topic_deliveries\".\"topic\" = $2) AND ((\"topic_deliveries\".\"subscription_name\" = $3) "
      "AND (\"topic_deliveries\".\"message_id\" = $4))) AND (\"topic_deliveries\".\"acked\" = $5))";
  // The four key binds; concat puts the single SET value in front of them as $1.
  const std::vector<SqlValue> keys{SqlValue::text("t"), SqlValue::text("s"), SqlValue::text("m1"),
                                   SqlValue::boolean(false)};
  expect_both([](Dialect d) { return update_topic_deliveries_acked(d, "t", "s", "m1"); },
              "UPDATE \"topic_deliveries\" SET \"acked\" = $1" + open,
              concat({SqlValue::boolean(true)}, keys));
  // Release sets lease_expires_at to 0, which is at or below any non-negative now, so the lease
  // read (lease_expires_at <= now) offers the message again.
  expect_both([](Dialect d) { return update_topic_deliveries_released(d, "t", "s", "m1"); },
              "UPDATE \"topic_deliveries\" SET \"lease_expires_at\" = $1" + open,
              concat({SqlValue::int64(0)}, keys));
}

TEST(TopicsText, PurgeReads) {
  // Expired messages are those whose expiry is at or before the given time. A NULL expiry never
  // matches, and the second bind caps the batch.
  expect_both([](Dialect d) { return select_topic_messages_ids_expired(d, 500, 10000); },
              "SELECT \"topic_messages\".\"id\" FROM \"topic_messages\" WHERE "
              "((\"topic_messages\".\"expires_at\" IS NOT NULL) AND (\"topic_messages\".\"expires_at\" <= "
              "$1)) LIMIT $2",
              {SqlValue::int64(500), SqlValue::int64(10000)});
  // Selects ids up to and including the given one: the inclusive counterpart of the cursor reads'
  // strict >.
  expect_both(
      [](Dialect d) { return select_topic_messages_ids_up_to(d, "t", "m5", 20); },
      "SELECT \"topic_messages\".\"id\" FROM \"topic_messages\" WHERE ((\"topic_messages\".\"topic\" = "
      "$1) AND (\"topic_messages\".\"id\" <= $2)) LIMIT $3",
      {SqlValue::text("t"), SqlValue::text("m5"), SqlValue::int64(20)});
  // Unlike the two purge reads above, this one orders by id, so repeated batches take the lowest
  // ids first.
  expect_both(
      [](Dialect d) { return select_topic_messages_ids_of_topic(d, "t", 20); },
      "SELECT \"topic_messages\".\"id\" FROM \"topic_messages\" WHERE (\"topic_messages\".\"topic\" = "
      "$1) ORDER BY \"topic_messages\".\"id\" ASC LIMIT $2",
      {SqlValue::text("t"), SqlValue::int64(20)});
  // DISTINCT yields each topic and subscription pair once, however many deliveries it has.
  expect_both(
      [](Dialect d) { return select_topic_deliveries_subscriptions(d); },
      "SELECT DISTINCT \"topic_deliveries\".\"topic\", \"topic_deliveries\".\"subscription_name\" FROM "
      "\"topic_deliveries\"",
      {});

  // The head and tail bracket the id filter, the only part whose shape differs between dialects.
  const std::string counts_head =
      "SELECT \"topic_deliveries\".\"message_id\", COUNT(*) FROM \"topic_deliveries\" WHERE "
      "(((\"topic_deliveries\".\"topic\" = $1) AND ";
  const std::string counts_tail =
      ") AND (\"topic_deliveries\".\"acked\" = $3)) GROUP BY \"topic_deliveries\".\"message_id\"";
  // Postgres binds the whole id list as one text array compared with ANY, so the text keeps one
  // placeholder whatever the list length.
  expect_statement(select_topic_deliveries_acked_counts(Dialect::Postgres, "t", {"m1", "m2"}),
                   counts_head + "(\"topic_deliveries\".\"message_id\" = ANY($2))" + counts_tail,
                   {SqlValue::text("t"), SqlValue::text_array({"m1", "m2"}), SqlValue::boolean(true)});
  // SQLite expands the list into one placeholder per id, so the text grows with the list, and this
  // case is expected with cacheable false.
  expect_statement(select_topic_deliveries_acked_counts(Dialect::Sqlite, "t", {"m1", "m2"}),
                   sqlite_spelling(counts_head) + "(`topic_deliveries`.`message_id` IN (?, ?))" +
                       sqlite_spelling(counts_tail),
                   {SqlValue::text("t"), SqlValue::text("m1"), SqlValue::text("m2"), SqlValue::boolean(true)},
                   /*cacheable=*/false);
  // An empty list becomes the constant condition 1=0, so no row matches. The binds shrink to the
  // topic and the acked flag.
  expect_statement(select_topic_deliveries_acked_counts(Dialect::Sqlite, "t", {}),
                   sqlite_spelling(counts_head) + "(1=0)" + sqlite_spelling(counts_tail),
                   {SqlValue::text("t"), SqlValue::boolean(true)});
}

}  // namespace
}  // namespace tarvel::statements
