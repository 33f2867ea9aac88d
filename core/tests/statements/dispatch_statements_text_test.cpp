// The statements of dispatch and of the claim and step reads, pinned text
// for text with their binds and bind types in both dialects: execution
// claims (one, a batch, the owner read, the sweep, the reclaim), the step
// lookups, the token bucket's PostgreSQL reads, the running count, the
// put-back of a taken job and the share-locked dependency read.
#include <gtest/gtest.h>

#include "common/error.h"
#include "statement_golden.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/rate_limit_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlValue;
using testing::expect_both;
using testing::expect_statement;
using testing::qualified_list;

// Both dialects bind the same four values in the same order. The INT64_MAX epoch stays an int64
// bind.
TEST(ClaimText, OneClaimIsInsertIfAbsentOnPostgresAndPlainOnSqlite) {
  const std::vector<SqlValue> binds{SqlValue::text("j1"), SqlValue::text("w1"), SqlValue::int64(10),
                                    SqlValue::int64(INT64_MAX)};
  // The insert is written once in PostgreSQL spelling and shared by both expectations.
  const std::string insert =
      "INSERT INTO \"execution_claims\" (\"job_id\", \"worker_id\", \"claimed_at\", \"epoch\") "
      "VALUES ($1, $2, $3, $4)";
  // PostgreSQL adds ON CONFLICT on job_id with DO NOTHING, so a taken job reports 0 rows instead
  // of an error.
  expect_statement(insert_execution_claims_if_absent(Dialect::Postgres, "j1", "w1", 10, INT64_MAX),
                   insert + " ON CONFLICT (\"job_id\") DO NOTHING", binds);
  // SQLite gets the bare insert converted by sqlite_spelling, with no conflict clause. The key
  // conflict surfaces through execute_unless_key_taken.
  expect_statement(insert_execution_claims_if_absent(Dialect::Sqlite, "j1", "w1", 10, INT64_MAX),
                   testing::sqlite_spelling(insert), binds);
}

// Placeholders keep counting across rows, so the second row's binds are $5 to $8. The binds are
// flattened row by row. RETURNING yields the job_id and epoch of each inserted row.
TEST(ClaimText, BatchNumbersAcrossRowsAndReturnsWhatItWrote) {
  const std::vector<ExecutionClaimRow> rows{{"a", "w", 7, 1}, {"b", "w", 7, 2}};
  // Each row binds job_id, worker_id, claimed_at and epoch, in the column order of the INSERT.
  expect_statement(insert_execution_claims_batch(Dialect::Postgres, rows),
                   "INSERT INTO \"execution_claims\" (\"job_id\", \"worker_id\", \"claimed_at\", \"epoch\") "
                   "VALUES ($1, $2, $3, $4), ($5, $6, $7, $8) ON CONFLICT (\"job_id\") DO NOTHING RETURNING "
                   "\"execution_claims\".\"job_id\", \"execution_claims\".\"epoch\"",
                   {SqlValue::text("a"), SqlValue::text("w"), SqlValue::int64(7), SqlValue::int64(1),
                    SqlValue::text("b"), SqlValue::text("w"), SqlValue::int64(7), SqlValue::int64(2)});
  // A take's row counts are few and each is prepared once; a longer list is not kept.
  std::vector<ExecutionClaimRow> many;
  // i runs from 0 to kClaimBatchCachedRows inclusive, so the list is one row longer than the
  // cached limit.
  for (size_t i = 0; i <= kClaimBatchCachedRows; ++i) many.push_back({"j" + std::to_string(i), "w", 7, 1});
  // One row past the limit, the statement is marked not cacheable.
  EXPECT_FALSE(insert_execution_claims_batch(Dialect::Postgres, many).cacheable);
  // Dropping one row leaves exactly kClaimBatchCachedRows rows, the largest batch still cached,
  // with 4 binds per row.
  many.pop_back();
  const sql::Statement most = insert_execution_claims_batch(Dialect::Postgres, many);
  EXPECT_TRUE(most.cacheable);
  EXPECT_EQ(most.binds.size(), 4 * kClaimBatchCachedRows);
  // The batch is PostgreSQL's: SQLite claims one statement per job.
  EXPECT_THROW(insert_execution_claims_batch(Dialect::Sqlite, rows), QueueError);
}

TEST(ClaimText, OwnerReadSweepAndReclaim) {
  // expect_both checks the builder in each dialect against this text and these binds. The owner
  // read limits itself to one row through the bound 1.
  expect_both([](Dialect d) { return select_execution_claims_owner(d, "j"); },
              "SELECT \"execution_claims\".\"worker_id\", \"execution_claims\".\"epoch\" FROM "
              "\"execution_claims\" WHERE (\"execution_claims\".\"job_id\" = $1) LIMIT $2",
              {SqlValue::text("j"), SqlValue::int64(1)});
  // Only the cutoff is bound, and the Running status 1 is a literal inside the correlated NOT
  // EXISTS. The comparison is strictly less than, which is why a claim exactly at the cutoff
  // survives.
  expect_both([](Dialect d) { return delete_execution_claims_claimed_before(d, 99); },
              "DELETE FROM \"execution_claims\" WHERE (\"execution_claims\".\"claimed_at\" < $1) AND "
              "NOT EXISTS (SELECT 1 FROM \"jobs\" WHERE "
              "(\"jobs\".\"id\" = \"execution_claims\".\"job_id\") AND (\"jobs\".\"status\" = 1))",
              {SqlValue::int64(99)});
  // The SET values take $1 to $3, then the WHERE takes the job as $4 and the deadline as $5. The
  // binds follow that order, and the deadline check is <=.
  expect_both([](Dialect d) { return update_execution_claims_take_over(d, "j", "new", 5, 6, 4); },
              "UPDATE \"execution_claims\" SET \"worker_id\" = $1, \"claimed_at\" = $2, \"epoch\" = $3 "
              "WHERE ((\"execution_claims\".\"job_id\" = $4) AND "
              "(\"execution_claims\".\"claimed_at\" <= $5))",
              {SqlValue::text("new"), SqlValue::int64(5), SqlValue::int64(6), SqlValue::text("j"),
               SqlValue::int64(4)});
  // On PostgreSQL the worker list is one text_array bind tested with = ANY, so the text does not
  // depend on how many workers there are.
  expect_statement(select_execution_claims_held_by_others(Dialect::Postgres, {"a", "b"}),
                   "SELECT \"execution_claims\".\"job_id\", \"execution_claims\".\"worker_id\" FROM "
                   "\"execution_claims\" WHERE  NOT ((\"execution_claims\".\"worker_id\" = ANY($1)))",
                   {SqlValue::text_array({"a", "b"})});
  // On SQLite each worker gets its own ?, so the text changes with the list length and the
  // statement is not cacheable. The double space after WHERE is part of the pinned text.
  expect_statement(select_execution_claims_held_by_others(Dialect::Sqlite, {"a", "b"}),
                   "SELECT `execution_claims`.`job_id`, `execution_claims`.`worker_id` FROM "
                   "`execution_claims` WHERE  NOT ((`execution_claims`.`worker_id` IN (?, ?)))",
                   {SqlValue::text("a"), SqlValue::text("b")}, /*cacheable=*/false);
  // A reclaim differs from a take-over only in its last condition: it matches the previous
  // worker_id instead of a claimed_at deadline.
  expect_both([](Dialect d) { return update_execution_claims_reclaim(d, "j", "old", "new", 5, 6); },
              "UPDATE \"execution_claims\" SET \"worker_id\" = $1, \"claimed_at\" = $2, \"epoch\" = $3 "
              "WHERE ((\"execution_claims\".\"job_id\" = $4) AND "
              "(\"execution_claims\".\"worker_id\" = $5))",
              {SqlValue::text("new"), SqlValue::int64(5), SqlValue::int64(6), SqlValue::text("j"),
               SqlValue::text("old")});
}

TEST(StepText, LoadWithAndWithoutNamespace) {
  // All ten job_steps columns in the order that kStepRecordRow decodes them.
  const std::string head =
      "SELECT " +
      qualified_list("job_steps", {"id", "job_id", "namespace", "step_key", "seq", "kind", "result",
                                   "result_len", "wake_at", "created_at"}) +
      " FROM \"job_steps\" WHERE ";
  const std::string order = " ORDER BY \"job_steps\".\"seq\" ASC";
  // Without a namespace only job_id is bound. With one, the namespace is ANDed in as $2. Both
  // forms end in ORDER BY seq ASC.
  expect_both([](Dialect d) { return select_job_steps_by_job(d, "j", std::nullopt); },
              head + "(\"job_steps\".\"job_id\" = $1)" + order, {SqlValue::text("j")});
  expect_both([](Dialect d) { return select_job_steps_by_job(d, "j", "n"); },
              head + "((\"job_steps\".\"job_id\" = $1) AND (\"job_steps\".\"namespace\" = $2))" + order,
              {SqlValue::text("j"), SqlValue::text("n")});
}

TEST(StepText, LookupsOfARecording) {
  // The byte total is SUM(result_len) limited to one row. Over no rows it yields NULL, not 0.
  expect_both([](Dialect d) { return select_job_steps_result_bytes(d, "j"); },
              "SELECT sum(\"job_steps\".\"result_len\") FROM \"job_steps\" WHERE "
              "(\"job_steps\".\"job_id\" = $1) LIMIT $2",
              {SqlValue::text("j"), SqlValue::int64(1)});
  expect_both([](Dialect d) { return count_job_steps_by_job(d, "j"); },
              "SELECT COUNT(*) FROM \"job_steps\" WHERE (\"job_steps\".\"job_id\" = $1)",
              {SqlValue::text("j")});
  expect_both([](Dialect d) { return select_job_steps_seq_by_key(d, "j", "k#0"); },
              "SELECT \"job_steps\".\"seq\" FROM \"job_steps\" WHERE ((\"job_steps\".\"job_id\" = $1) "
              "AND (\"job_steps\".\"step_key\" = $2)) LIMIT $3",
              {SqlValue::text("j"), SqlValue::text("k#0"), SqlValue::int64(1)});
  // The run and sleep reads share this WHERE and LIMIT tail and differ only in their third column,
  // result or wake_at.
  const std::string at =
      " FROM \"job_steps\" WHERE ((\"job_steps\".\"job_id\" = $1) AND (\"job_steps\".\"seq\" = $2)) "
      "LIMIT $3";
  // The seq binds as int32 and the limit as int64.
  const std::vector<SqlValue> at_binds{SqlValue::text("j"), SqlValue::int32(3), SqlValue::int64(1)};
  expect_both([](Dialect d) { return select_job_steps_run_at(d, "j", 3); },
              "SELECT \"job_steps\".\"step_key\", \"job_steps\".\"kind\", \"job_steps\".\"result\"" + at,
              at_binds);
  expect_both([](Dialect d) { return select_job_steps_sleep_at(d, "j", 3); },
              "SELECT \"job_steps\".\"step_key\", \"job_steps\".\"kind\", \"job_steps\".\"wake_at\"" + at,
              at_binds);
}

// These two builders take no dialect. Their texts are plain PostgreSQL with unquoted names.
TEST(RateLimitText, PostgresTakeReadsAreWrittenByHand) {
  // $2 appears twice, so a new bucket starts with tokens equal to max_tokens. Four binds fill five
  // columns.
  expect_statement(insert_rate_limits_if_absent("queue:emails", 5.0, 0.5, 1234),
                   "INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) "
                   "VALUES ($1, $2, $2, $3, $4) ON CONFLICT (key) DO NOTHING",
                   {SqlValue::text("queue:emails"), SqlValue::float64(5.0), SqlValue::float64(0.5),
                    SqlValue::int64(1234)});
  // FOR UPDATE locks the bucket row for the rest of the surrounding transaction.
  expect_statement(select_rate_limits_for_update("queue:emails"),
                   "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE "
                   "key = $1 FOR UPDATE",
                   {SqlValue::text("queue:emails")});
}

TEST(DispatchJobsText, RunningCountPutBackAndSharedDependencyRead) {
  // The Running status binds as int32 1.
  const std::string running = "(\"jobs\".\"task_name\" = $1) AND (\"jobs\".\"status\" = $2)";
  expect_both([](Dialect d) { return count_jobs_running_by_task(d, "t", std::nullopt); },
              "SELECT COUNT(*) FROM \"jobs\" WHERE (" + running + ")",
              {SqlValue::text("t"), SqlValue::int32(1)});
  // The namespace filter wraps the task-and-status condition and binds third.
  expect_both([](Dialect d) { return count_jobs_running_by_task(d, "t", "n"); },
              "SELECT COUNT(*) FROM \"jobs\" WHERE ((" + running + ") AND (\"jobs\".\"namespace\" = $3))",
              {SqlValue::text("t"), SqlValue::int32(1), SqlValue::text("n")});

  // The put-back binds status 0 and a typed Int64 NULL for started_at. It then requires the row to
  // be Running (1) with the given started_at, so it cannot release a job that was restarted.
  expect_both([](Dialect d) { return update_jobs_release_taken(d, "j", 77); },
              "UPDATE \"jobs\" SET \"status\" = $1, \"started_at\" = $2 WHERE (((\"jobs\".\"id\" = $3) "
              "AND (\"jobs\".\"status\" = $4)) AND (\"jobs\".\"started_at\" = $5))",
              {SqlValue::int32(0), SqlValue::null(sql::SqlType::Int64), SqlValue::text("j"),
               SqlValue::int32(1), SqlValue::int64(77)});

  // On PostgreSQL the share read is the plain by-id read with FOR SHARE appended and identical
  // binds.
  const sql::Statement plain = select_jobs_row_by_id(Dialect::Postgres, "d");
  expect_statement(select_jobs_row_by_id_for_share(Dialect::Postgres, "d"), plain.text + " FOR SHARE",
                   plain.binds);
  // On SQLite the share read is exactly the plain read.
  const sql::Statement lite = select_jobs_row_by_id(Dialect::Sqlite, "d");
  expect_statement(select_jobs_row_by_id_for_share(Dialect::Sqlite, "d"), lite.text, lite.binds);
}

}  // namespace
}  // namespace tarvel::statements
