// The plain INSERTs of the history, observability, dead-letter, claim, step
// and topic-message tables, pinned text for text with their binds and bind
// types in both dialects: every value present, and with the values that may
// be absent left out (DEFAULT on PostgreSQL, column and "?" dropped on SQLite).
#include <gtest/gtest.h>

#include "statement_golden.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_errors_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/task_logs_statements.h"
#include "storage/statements/task_metrics_statements.h"
#include "storage/statements/topic_messages_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlType;
using sql::SqlValue;
using testing::expect_both;
using testing::expect_statement;

// expect_both builds the statement through the lambda for each dialect and checks it against this
// one text and bind list. It is used only where every value is present. The bind types are pinned
// as well, with attempt bound as int32 and failed_at as int64.
TEST(RowInsertText, JobErrors) {
  expect_both(
      [](Dialect d) {
        return insert_job_errors(d, JobError{"e1", "j1", 3, "boom", 42});
      },
      "INSERT INTO \"job_errors\" (\"id\", \"job_id\", \"attempt\", \"error\", "
      "\"failed_at\") VALUES ($1, $2, $3, $4, $5)",
      {SqlValue::text("e1"), SqlValue::text("j1"), SqlValue::int32(3), SqlValue::text("boom"),
       SqlValue::int64(42)});
}

TEST(RowInsertText, TaskMetricsWithAndWithoutNamespace) {
  // Fields in order are id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at
  // and namespace, matching the column list below.
  TaskMetricRow row{"m1", "send", "j1", 1500, 4096, true, 77, std::string("ns")};
  const std::string columns =
      "(\"id\", \"task_name\", \"job_id\", \"wall_time_ns\", \"memory_bytes\", \"succeeded\", "
      "\"recorded_at\", \"namespace\")";
  std::vector<SqlValue> binds{SqlValue::text("m1"),  SqlValue::text("send"), SqlValue::text("j1"),
                              SqlValue::int64(1500), SqlValue::int64(4096),  SqlValue::boolean(true),
                              SqlValue::int64(77),   SqlValue::text("ns")};
  // The lambda captures row by reference, but it runs inside expect_both before the reset below.
  expect_both([&](Dialect d) { return insert_task_metrics(d, row); },
              "INSERT INTO \"task_metrics\" " + columns + " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)", binds);

  // namespace is the last column, so dropping its value removes only the final bind. The other
  // seven binds and their $1 to $7 numbering stay unchanged.
  row.namespace_.reset();
  binds.pop_back();
  // PostgreSQL keeps the full column list and writes DEFAULT where $8 was.
  expect_statement(
      insert_task_metrics(Dialect::Postgres, row),
      "INSERT INTO \"task_metrics\" " + columns + " VALUES ($1, $2, $3, $4, $5, $6, $7, DEFAULT)", binds);
  // SQLite omits the column and its "?" instead, leaving seven of each.
  expect_statement(insert_task_metrics(Dialect::Sqlite, row),
                   "INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, "
                   "`memory_bytes`, `succeeded`, `recorded_at`) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   binds);
}

TEST(RowInsertText, TaskLogsWithAndWithoutExtraAndNamespace) {
  TaskLogRow row{"l1", "j1", "send", "warning", "slow", std::string("{\"k\":1}"), 9, std::string("ns")};
  expect_both(
      [&](Dialect d) { return insert_task_logs(d, row); },
      "INSERT INTO \"task_logs\" (\"id\", \"job_id\", \"task_name\", \"level\", "
      "\"message\", \"extra\", \"logged_at\", \"namespace\") VALUES ($1, $2, $3, $4, $5, "
      "$6, $7, $8)",
      {SqlValue::text("l1"), SqlValue::text("j1"), SqlValue::text("send"), SqlValue::text("warning"),
       SqlValue::text("slow"), SqlValue::text("{\"k\":1}"), SqlValue::int64(9), SqlValue::text("ns")});

  // One absent value sits mid-row and one at the end. On PostgreSQL, placeholders count only bound
  // values, so logged_at moves from $7 to $6 once extra becomes DEFAULT.
  row.extra.reset();
  row.namespace_.reset();
  const std::vector<SqlValue> binds{SqlValue::text("l1"),      SqlValue::text("j1"),   SqlValue::text("send"),
                                    SqlValue::text("warning"), SqlValue::text("slow"), SqlValue::int64(9)};
  expect_statement(insert_task_logs(Dialect::Postgres, row),
                   "INSERT INTO \"task_logs\" (\"id\", \"job_id\", \"task_name\", \"level\", "
                   "\"message\", \"extra\", \"logged_at\", \"namespace\") VALUES ($1, $2, $3, $4, "
                   "$5, DEFAULT, $6, DEFAULT)",
                   binds);
  expect_statement(insert_task_logs(Dialect::Sqlite, row),
                   "INSERT INTO `task_logs` (`id`, `job_id`, `task_name`, `level`, `message`, "
                   "`logged_at`) VALUES (?, ?, ?, ?, ?, ?)",
                   binds);
}

// Sets every field, optional ones included, with values distinct enough that a bind landing in the
// wrong slot would change the text or types.
DeadJobEntry full_entry() {
  DeadJobEntry e;
  e.id = "d1";
  e.original_job_id = "j1";
  e.queue = "q";
  e.task_name = "send";
  e.payload = {1, 2};
  e.error = "boom";
  e.retry_count = 3;
  e.failed_at = 500;
  e.metadata = "{\"shed\":\"rate_limit\"}";
  e.notes = "n";
  e.priority = 7;
  e.max_retries = 3;
  e.timeout_ms = 300000;
  e.result_ttl_ms = 60000;
  e.namespace_ = "ns";
  e.dlq_retry_count = 2;
  e.shed = true;
  e.origin_job_id = "j0";
  e.job_metadata = "{}";
  return e;
}

// The 21 dead_letter columns in insert order, shared by the PostgreSQL expectations. The topic
// pair takes positions 17 and 18.
const std::string kDeadLetterColumns =
    "(\"id\", \"original_job_id\", \"queue\", \"task_name\", \"payload\", \"error\", "
    "\"retry_count\", \"failed_at\", \"metadata\", \"notes\", \"priority\", \"max_retries\", "
    "\"timeout_ms\", \"result_ttl_ms\", \"namespace\", \"dlq_retry_count\", \"topic\", "
    "\"subscription_name\", \"shed\", \"origin_job_id\", \"job_metadata\")";

// The pair supplies binds $17 and $18. Integer widths are pinned per column: retry_count,
// priority, max_retries and dlq_retry_count are int32, while failed_at, timeout_ms and
// result_ttl_ms are int64.
TEST(RowInsertText, DeadLetterEveryValuePresent) {
  const DeadJobEntry e = full_entry();
  const std::optional<TopicSubscription> pair = TopicSubscription{"orders", "mailer"};
  expect_both(
      [&](Dialect d) { return insert_dead_letter(d, e, pair); },
      "INSERT INTO \"dead_letter\" " + kDeadLetterColumns +
          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
          "$18, $19, $20, $21)",
      {SqlValue::text("d1"),    SqlValue::text("j1"),         SqlValue::text("q"),
       SqlValue::text("send"),  SqlValue::bytes(Bytes{1, 2}), SqlValue::text("boom"),
       SqlValue::int32(3),      SqlValue::int64(500),         SqlValue::text("{\"shed\":\"rate_limit\"}"),
       SqlValue::text("n"),     SqlValue::int32(7),           SqlValue::int32(3),
       SqlValue::int64(300000), SqlValue::int64(60000),       SqlValue::text("ns"),
       SqlValue::int32(2),      SqlValue::text("orders"),     SqlValue::text("mailer"),
       SqlValue::boolean(true), SqlValue::text("j0"),         SqlValue::text("{}")});
}

// With seven fields reset and no pair, nine columns lose their value: error, metadata, notes,
// result_ttl_ms, namespace, topic, subscription_name, origin_job_id and job_metadata. That leaves
// 21 - 9 = 12 binds.
TEST(RowInsertText, DeadLetterWithEveryOptionalValueAbsent) {
  DeadJobEntry e = full_entry();
  e.error.reset();
  e.metadata.reset();
  e.notes.reset();
  e.result_ttl_ms.reset();
  e.namespace_.reset();
  e.origin_job_id.reset();
  e.job_metadata.reset();
  // shed is a plain bool, so false is still bound (the last bind) rather than left to DEFAULT.
  e.shed = false;
  // The twelve values that are always present, in column order.
  const std::vector<SqlValue> binds{
      SqlValue::text("d1"),         SqlValue::text("j1"),    SqlValue::text("q"),  SqlValue::text("send"),
      SqlValue::bytes(Bytes{1, 2}), SqlValue::int32(3),      SqlValue::int64(500), SqlValue::int32(7),
      SqlValue::int32(3),           SqlValue::int64(300000), SqlValue::int32(2),   SqlValue::boolean(false)};
  // Nine DEFAULTs take the places of the absent values, and the twelve bound columns are numbered
  // $1 to $12 in order.
  expect_statement(insert_dead_letter(Dialect::Postgres, e, std::nullopt),
                   "INSERT INTO \"dead_letter\" " + kDeadLetterColumns +
                       " VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, $7, DEFAULT, DEFAULT, $8, $9, "
                       "$10, DEFAULT, DEFAULT, $11, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT)",
                   binds);
  // SQLite keeps only the twelve bound columns, with one "?" each.
  expect_statement(insert_dead_letter(Dialect::Sqlite, e, std::nullopt),
                   "INSERT INTO `dead_letter` (`id`, `original_job_id`, `queue`, `task_name`, "
                   "`payload`, `retry_count`, `failed_at`, `priority`, `max_retries`, "
                   "`timeout_ms`, `dlq_retry_count`, `shed`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                   "?, ?, ?)",
                   binds);
}

// Only error, the sixth column, is absent. Every later column shifts down one placeholder, so the
// 21st column ends at $20 with 20 binds.
TEST(RowInsertText, DeadLetterNumbersOnPastAnAbsentError) {
  DeadJobEntry e = full_entry();
  e.error.reset();
  const auto s = insert_dead_letter(Dialect::Postgres, e, TopicSubscription{"t", "s"});
  EXPECT_NE(s.text.find("VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, $7, "), std::string::npos) << s.text;
  // Matches the closing "$20)", which shows numbering continues through the topic pair and the
  // final column.
  EXPECT_NE(s.text.find("$20)"), std::string::npos) << s.text;
  ASSERT_EQ(s.binds.size(), 20u);
  // Index 5 would have held error's text. It now holds retry_count's int32.
  EXPECT_EQ(s.binds[5].type(), SqlType::Int32);  // retry_count moved up to $6
}

// Arguments are job_id, worker_id, claimed_at and epoch. Both claimed_at and epoch bind as int64.
TEST(RowInsertText, ExecutionClaimsPlainForm) {
  expect_both([](Dialect d) { return insert_execution_claims(d, "j1", "w1", 10, 99); },
              "INSERT INTO \"execution_claims\" (\"job_id\", \"worker_id\", \"claimed_at\", "
              "\"epoch\") VALUES ($1, $2, $3, $4)",
              {SqlValue::text("j1"), SqlValue::text("w1"), SqlValue::int64(10), SqlValue::int64(99)});
  // Without an epoch, only three values are bound, since epoch is the last column.
  const std::vector<SqlValue> binds{SqlValue::text("j1"), SqlValue::text("w1"), SqlValue::int64(10)};
  expect_statement(insert_execution_claims(Dialect::Postgres, "j1", "w1", 10, std::nullopt),
                   "INSERT INTO \"execution_claims\" (\"job_id\", \"worker_id\", \"claimed_at\", "
                   "\"epoch\") VALUES ($1, $2, $3, DEFAULT)",
                   binds);
  expect_statement(insert_execution_claims(Dialect::Sqlite, "j1", "w1", 10, std::nullopt),
                   "INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`) VALUES "
                   "(?, ?, ?)",
                   binds);
}

// Every field is present here, with seq and result_len as int32, result as bytes, and wake_at and
// created_at as int64.
TEST(RowInsertText, JobSteps) {
  JobStepRow run{"s1", "j1", std::string("ns"), "fetch", 0, "run", Bytes{9}, 1, 123, 50};
  expect_both([&](Dialect d) { return insert_job_steps(d, run); },
              "INSERT INTO \"job_steps\" (\"id\", \"job_id\", \"namespace\", \"step_key\", "
              "\"seq\", \"kind\", \"result\", \"result_len\", \"wake_at\", \"created_at\") VALUES "
              "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
              {SqlValue::text("s1"), SqlValue::text("j1"), SqlValue::text("ns"), SqlValue::text("fetch"),
               SqlValue::int32(0), SqlValue::text("run"), SqlValue::bytes(Bytes{9}), SqlValue::int32(1),
               SqlValue::int64(123), SqlValue::int64(50)});

  // A step without namespace, result or wake time.
  JobStepRow bare{"s2", "j1", std::nullopt, "nap", 1, "sleep", std::nullopt, 0, std::nullopt, 60};
  // Namespace, result and wake_at are absent, leaving seven binds. On PostgreSQL, step_key
  // therefore takes $3 and created_at $7.
  const std::vector<SqlValue> binds{SqlValue::text("s2"), SqlValue::text("j1"),    SqlValue::text("nap"),
                                    SqlValue::int32(1),   SqlValue::text("sleep"), SqlValue::int32(0),
                                    SqlValue::int64(60)};
  expect_statement(insert_job_steps(Dialect::Postgres, bare),
                   "INSERT INTO \"job_steps\" (\"id\", \"job_id\", \"namespace\", \"step_key\", "
                   "\"seq\", \"kind\", \"result\", \"result_len\", \"wake_at\", \"created_at\") "
                   "VALUES ($1, $2, DEFAULT, $3, $4, $5, DEFAULT, $6, DEFAULT, $7)",
                   binds);
  // SQLite drops the three absent columns, keeping seven columns and seven "?".
  expect_statement(insert_job_steps(Dialect::Sqlite, bare),
                   "INSERT INTO `job_steps` (`id`, `job_id`, `step_key`, `seq`, `kind`, "
                   "`result_len`, `created_at`) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   binds);
}

TEST(RowInsertText, TopicMessages) {
  TopicMessageRow m{"m1", "orders", Bytes{5}, std::string("{}"), std::string("n"), 10, 20};
  // Fields in order are id, topic, payload, metadata, notes, created_at and expires_at, with the
  // payload bound as bytes.
  expect_both([&](Dialect d) { return insert_topic_messages(d, m); },
              "INSERT INTO \"topic_messages\" (\"id\", \"topic\", \"payload\", \"metadata\", "
              "\"notes\", \"created_at\", \"expires_at\") VALUES ($1, $2, $3, $4, $5, $6, $7)",
              {SqlValue::text("m1"), SqlValue::text("orders"), SqlValue::bytes(Bytes{5}),
               SqlValue::text("{}"), SqlValue::text("n"), SqlValue::int64(10), SqlValue::int64(20)});

  // Clearing metadata, notes and expires_at leaves four binds. created_at becomes $4 on
  // PostgreSQL, between two DEFAULTs and before a trailing one.
  m.metadata.reset();
  m.notes.reset();
  m.expires_at.reset();
  const std::vector<SqlValue> binds{SqlValue::text("m1"), SqlValue::text("orders"), SqlValue::bytes(Bytes{5}),
                                    SqlValue::int64(10)};
  expect_statement(insert_topic_messages(Dialect::Postgres, m),
                   "INSERT INTO \"topic_messages\" (\"id\", \"topic\", \"payload\", \"metadata\", "
                   "\"notes\", \"created_at\", \"expires_at\") VALUES ($1, $2, $3, DEFAULT, "
                   "DEFAULT, $4, DEFAULT)",
                   binds);
  // SQLite keeps only id, topic, payload and created_at.
  expect_statement(insert_topic_messages(Dialect::Sqlite, m),
                   "INSERT INTO `topic_messages` (`id`, `topic`, `payload`, `created_at`) VALUES "
                   "(?, ?, ?, ?)",
                   binds);
}

}  // namespace
}  // namespace tarvel::statements
