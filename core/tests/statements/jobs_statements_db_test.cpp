// Every statement over `jobs` run against a migrated store of each dialect:
// the engine must accept its text and binds, its rows must decode into the
// row type the statement is read with, and it must mean what it says on a
// small fixture. Each case runs inside a transaction that is rolled back.
#include <gtest/gtest.h>

#include "model/job_metadata.h"
#include "storage/sql/connection.h"
#include "storage/statements/jobs_statements.h"
#include "support/sql_only.h"

namespace tarvel::statements {
namespace {

using ::tarvel::testing::SqlStoreTest;
using ::tarvel::testing::StoreKind;

// Runs against a store of each kind. make_job gives a pending job in queue q with task "task",
// payload {7}, created and scheduled at 100, and a 10 ms timeout; each test then sets the fields
// it needs.
class JobsStatementsDb : public SqlStoreTest {
 protected:
  // A job row as enqueued, with a few fields set by the test.
  Job make_job(std::string id, JobStatus status = JobStatus::Pending) {
    Job j;
    j.id = std::move(id);
    j.queue = "q";
    j.task_name = "task";
    j.payload = {7};
    j.status = status;
    j.created_at = 100;
    j.scheduled_at = 100;
    j.timeout_ms = 10;
    return j;
  }

  // Builds the insert row from the job and an optional topic subscription, and asserts that
  // exactly one row was inserted.
  void insert(sql::SqlConnection& conn, const Job& job,
              const std::optional<TopicSubscription>& pair = std::nullopt) {
    ASSERT_EQ(conn.execute(insert_jobs(dialect(), new_job_row(job, pair))), 1);
  }
};

TEST_P(JobsStatementsDb, EveryStatementRunsAndDecodes) {
  const Dialect d = dialect();
  PooledConnection conn = store().checkout();
  sql::Transaction tx(*conn, write_tx(store()));

  Job a = make_job("a");
  a.namespace_ = "n";
  a.unique_key = "u";
  a.debounce_key = "k";
  a.notes = R"({"topic":"t","subscription":"s"})";
  a.expires_at = 50;
  // The pair is parsed from a's notes, with topic t and subscription s. The backlog reads near the
  // end group on it.
  const auto pair = topic_subscription_from_metadata(a.notes);
  insert(*conn, a, pair);
  Job b = make_job("b", JobStatus::Running);
  b.expires_at = 10;  // past, but running: never expired
  insert(*conn, b);
  ASSERT_EQ(conn->execute(update_jobs_claim(d, "a", 120)), 1);
  ASSERT_EQ(conn->execute(update_jobs_claim(d, "a", 120)), 0);  // no longer Pending
  // Rescheduling a in namespace n makes a pending again. The checks below show scheduled_at 130,
  // no started_at, and a later successful claim.
  ASSERT_EQ(conn->execute(update_jobs_reschedule(d, "a", 130, std::string("n"))), 1);

  // Whole rows.
  auto row = conn->first(select_jobs_row_by_id(d, "a"), kJobRow);
  ASSERT_TRUE(row);
  const Job back = std::move(*row);
  EXPECT_EQ(back.payload, Bytes{7});
  EXPECT_EQ(back.scheduled_at, 130);
  EXPECT_EQ(back.debounce_key, "k");
  EXPECT_FALSE(back.started_at);
  // A unique key matches only within the same namespace: no namespace does not find a, which is
  // namespaced n.
  EXPECT_TRUE(conn->first(select_jobs_live_by_unique_key(d, "u", std::string("n")), kJobRow));
  EXPECT_FALSE(conn->first(select_jobs_live_by_unique_key(d, "u", std::nullopt), kJobRow));
  // Expiry is strict: a, which expires at 50, is picked at 51 but not at 50. b expires at 10 but
  // is running, so it is never picked.
  EXPECT_EQ(conn->load(select_jobs_expired_pending(d, 51, 500), kJobRow).size(), 1u);
  EXPECT_EQ(conn->load(select_jobs_expired_pending(d, 50, 500), kJobRow).size(), 0u);
  // The probe statement takes no dialect; it is run on SQLite only.
  if (d == Dialect::Sqlite) {
    EXPECT_EQ(conn->first<std::string>(select_jobs_expired_pending_probe(51)), "a");
    EXPECT_FALSE(conn->first<std::string>(select_jobs_expired_pending_probe(50)));
  }
  EXPECT_TRUE(conn->first(select_jobs_row_by_id_status(d, "b", JobStatus::Running), kJobRow));
  EXPECT_EQ(conn->load(select_jobs_pending_by_queue(d, "q", 500), kJobRow).size(), 1u);
  EXPECT_EQ(conn->load(select_jobs_pending_by_task(d, "task", 500), kJobRow).size(), 1u);
  // Of a and b, only a is pending in namespace n.
  EXPECT_EQ(
      conn->load(select_jobs_rows_by_ids_status(d, {"a", "b"}, JobStatus::Pending, std::string("n")), kJobRow)
          .size(),
      1u);

  // Listing rows.
  EXPECT_EQ(conn->load(select_jobs_dequeue(d, "q", 200, std::string("n"), false, 100), kJobListRow).size(),
            1u);
  EXPECT_EQ(conn->load(select_jobs_dequeue(d, "q", 200, std::nullopt, true, 100), kJobListRow).size(),
            0u);  // b is running, a is namespaced
  EXPECT_EQ(conn->load(select_jobs_debounce_slot(d, "k", std::string("n")), kJobListRow).size(), 1u);
  EXPECT_EQ(
      conn->load(select_jobs_list_rows_by_ids_status(d, {"b"}, JobStatus::Running, std::nullopt), kJobListRow)
          .size(),
      1u);
  ASSERT_EQ(conn->execute(update_jobs_claim(d, "a", 120)), 1);
  // a started at 120 with a 10 ms timeout: timed out strictly after 130.
  EXPECT_EQ(conn->load(select_jobs_timed_out(d, 130, std::nullopt), kJobListRow).size(), 0u);
  EXPECT_EQ(conn->load(select_jobs_timed_out(d, 131, std::string("n")), kJobListRow).size(), 1u);
  // With no filter, limit 10 and offset 0, both jobs are listed.
  EXPECT_EQ(conn->load(select_jobs_listing(d, {}, 10, 0), kJobListRow).size(), 2u);
  JobsListing listing;
  listing.queue = "q";
  // Both jobs were created at 100. A cursor at (100, "b") leaves only a, so a is placed after b at
  // equal created_at.
  listing.cursor = KeysetCursor{100, "b"};
  const auto page = conn->load(select_jobs_listing_after(d, listing, 10), kJobListRow);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].id, "a");

  // Narrow reads and counts.
  auto flag = conn->first<CancelCheckRow>(select_jobs_cancel_flag(d, "a"));
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->namespace_, "n");
  // The namespaced cancel request sets the flag. The among-read then returns only a; the unknown
  // id zz is simply absent.
  ASSERT_EQ(conn->execute(update_jobs_cancel_requested(d, "a", std::string("n"))), 1);
  EXPECT_EQ(conn->first<CancelCheckRow>(select_jobs_cancel_flag(d, "a"))->cancel_requested, 1);
  EXPECT_EQ(conn->load<std::string>(select_jobs_cancel_requested_among(d, {"a", "b", "zz"})),
            std::vector<std::string>{"a"});
  EXPECT_EQ(conn->load(select_jobs_rows_by_ids(d, {"zz", "a"}), kJobRow).size(), 1u);
  const std::vector<JobStatusRow> statuses = conn->load<JobStatusRow>(select_jobs_statuses_by_ids(d, {"zz", "a"}));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].id, "a");
  EXPECT_EQ(statuses[0].namespace_, "n");
  EXPECT_TRUE(conn->first<AttemptFenceRow>(select_jobs_attempt(d, "a", pg())));
  // a, claimed again above, and b are both running, so both counts are 2.
  EXPECT_EQ(conn->one<int64_t>(count_jobs_by_queue_status(d, "q", JobStatus::Running)), 2);
  EXPECT_EQ(conn->one<int64_t>(count_jobs_by_task_status(d, "task", JobStatus::Running)), 2);
  // zz matches no row, so only a and b count. The empty list gives 0 rather than an error.
  EXPECT_EQ(conn->one<int64_t>(count_jobs_unfinished_among(d, {"a", "b", "zz"})), 2);
  EXPECT_EQ(conn->one<int64_t>(count_jobs_unfinished_among(d, {})), 0);
  EXPECT_EQ(conn->load<StatusCount>(count_jobs_by_status(d, std::string("q"), std::string("n"))).size(), 1u);
  EXPECT_EQ(conn->load<StatusCount>(count_jobs_by_status(d, std::nullopt, std::nullopt))[0].count, 2);
  EXPECT_EQ(conn->load<QueueStatusCount>(count_jobs_by_queue_and_status(d, std::nullopt)).size(), 1u);

  // State changes.
  ASSERT_EQ(conn->execute(update_jobs_progress(d, "a", 40, std::nullopt)), 1);
  ASSERT_EQ(conn->execute(update_jobs_sleep(d, "a", 500)), 1);
  ASSERT_EQ(conn->execute(update_jobs_due(d, "a", 600)), 1);
  ASSERT_EQ(conn->execute(update_jobs_due_payload(d, "a", 700, Bytes{9})), 1);
  // The retry is conditioned on the namespace: "other" matches no row because a is in n, while
  // nullopt applies to a.
  ASSERT_EQ(conn->execute(update_jobs_retry(d, "a", 800, std::string("other"))), 0);
  ASSERT_EQ(conn->execute(update_jobs_retry(d, "a", 800, std::nullopt)), 1);
  ASSERT_EQ(conn->execute(update_jobs_requeue(d, "b", 900)), 1);
  // These checks read back the effects of the update sequence above: one retry, payload 9 and
  // progress 40.
  const Job after = conn->one(select_jobs_row_by_id(d, "a"), kJobRow);
  EXPECT_EQ(after.retry_count, 1);
  EXPECT_EQ(after.payload, Bytes{9});
  EXPECT_EQ(after.progress, 40);

  // Topic backlog over the delivery job a.
  const auto oldest = conn->load<SubscriptionOldestPendingRow>(select_jobs_backlog_oldest(d));
  ASSERT_EQ(oldest.size(), 1u);
  EXPECT_EQ(oldest[0].subscription_name, "s");
  EXPECT_EQ(oldest[0].oldest_created_at, 100);
  EXPECT_EQ(conn->load<SubscriptionStatusCount>(select_jobs_backlog_status_counts(d)).size(), 1u);

  ASSERT_EQ(conn->execute(delete_jobs_by_id(d, "a")), 1);
  if (pg()) {
    // The debounce lock and the batch insert run only on Postgres; the lock here is for key k with
    // no namespace.
    conn->execute(select_jobs_debounce_lock(debounce_lock_id(std::nullopt, "k")));
    std::vector<Job> many;
    for (int i = 0; i < 51; ++i) many.push_back(make_job("m" + std::to_string(i)));
    std::vector<NewJobRow> rows;
    const std::optional<TopicSubscription> none;
    for (const Job& j : many) rows.push_back(new_job_row(j, none));
    // Of the 51 rows, only the first kJobsInsertGroup are inserted, and 50 rows are expected, so
    // the group size is 50. An empty batch inserts nothing.
    EXPECT_EQ(conn->execute(insert_jobs_batch(d, std::span(rows).first(kJobsInsertGroup))), 50);
    EXPECT_EQ(conn->execute(insert_jobs_batch(d, {})), 0);
  }
}

TEST_P(JobsStatementsDb, LongIdListsRunInChunksOnSqlite) {
  const Dialect d = dialect();
  PooledConnection conn = store().checkout();
  sql::Transaction tx(*conn, write_tx(store()));
  insert(*conn, make_job("x"));
  std::vector<std::string> ids;
  // This builds 40,001 ids, and only x exists. Each chunk is counted separately and the counts
  // summed, so the total must still be exactly 1.
  for (int i = 0; i < 40000; ++i) ids.push_back("id" + std::to_string(i));
  ids.push_back("x");
  int64_t unfinished = 0;
  for (auto& chunk : id_list_chunks(d, ids)) {
    unfinished += conn->one<int64_t>(count_jobs_unfinished_among(d, std::move(chunk)));
  }
  EXPECT_EQ(unfinished, 1);
}

// Each test runs once per store kind, named by store_kind_name.
INSTANTIATE_TEST_SUITE_P(Stores, JobsStatementsDb, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel::statements
