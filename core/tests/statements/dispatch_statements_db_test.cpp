// The dispatch, claim and step statements run on freshly migrated SQLite and
// PostgreSQL stores: the engine accepts each text with its binds, the rows
// decode into their row types, and each means what its text says on a small
// fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.h"
#include "migrated_store.h"
#include "model/job_metadata.h"
#include "storage/sql/builder.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/rate_limit_statements.h"

namespace tarvel::statements {
namespace {

using sql::raw;
using sql::SqlValue;
using testing::dialect_param_name;
using testing::MigratedStoreTest;

// Each TEST_P below runs once per dialect listed in the instantiation at the end of the file, and
// conn() and d() reach that dialect's store through MigratedStoreTest.
class DispatchStatementsDb : public MigratedStoreTest {
 protected:
  // Reads the worker_id and epoch of the claim for job_id, and only its first row because the
  // owner statement carries LIMIT 1. An empty optional means no claim row exists, and the tests
  // use that as "the claim is gone".
  std::optional<ClaimOwnerRow> owner(std::string_view job_id) {
    return conn().first<ClaimOwnerRow>(select_execution_claims_owner(d(), job_id));
  }

  // Builds the smallest Job the tests need: queue "q", task_name "task", and created and scheduled
  // at 1. The default timeout is 10 and there is no namespace. The running-count test counts by
  // task_name "task", so that name matters. The ASSERT fails the test but only returns from this
  // helper, so the caller keeps going.
  void insert_job(const std::string& id, JobStatus status, int64_t timeout_ms = 10,
                  std::optional<std::string> ns = std::nullopt) {
    Job j;
    j.id = id;
    j.queue = "q";
    j.task_name = "task";
    j.status = status;
    j.created_at = 1;
    j.scheduled_at = 1;
    j.timeout_ms = timeout_ms;
    j.namespace_ = std::move(ns);
    // No topic subscription goes with the job, so new_job_row gets an empty optional.
    const std::optional<TopicSubscription> no_pair;
    ASSERT_EQ(conn().execute(insert_jobs(d(), new_job_row(j, no_pair))), 1);
  }

  // Writes one job_steps row for job "j" in the column order id, job_id, namespace, step_key, seq,
  // kind, result, result_len, wake_at, created_at. The trailing 5 is therefore created_at. A
  // wake_at makes the row a "sleep" step, and no wake_at makes it a "run" step.
  void step(const std::string& id, int32_t seq, const std::string& key, std::optional<std::string> ns,
            std::optional<Bytes> result, std::optional<int64_t> wake_at) {
    // result_len is the byte size of the result, or 0 without one. Bytes{1, 2, 3} gives 3,
    // Bytes{1} gives 1 and no result gives 0, which is why StepLookups expects a sum of 4.
    const int32_t len = result ? static_cast<int32_t>(result->size()) : 0;
    const JobStepRow row{
        id, "j", std::move(ns), key, seq, wake_at ? "sleep" : "run", std::move(result), len, wake_at, 5};
    ASSERT_EQ(conn().execute(insert_job_steps(d(), row)), 1);
  }
};

// A second claim on the same job, from another worker at a later time and epoch, must leave the
// first claim in place.
TEST_P(DispatchStatementsDb, OneClaimPerJobWhoeverAsks) {
  EXPECT_EQ(conn().execute(insert_execution_claims_if_absent(d(), "j", "w1", 10, 1)), 1);
  // On PostgreSQL the statement ends in ON CONFLICT DO NOTHING, so the losing insert reports 0
  // rows. On SQLite it is a plain INSERT, so the duplicate job_id reaches
  // execute_unless_key_taken, which reports KeyTaken.
  if (pg()) {
    // Insert-if-absent: the second claim writes nothing.
    EXPECT_EQ(conn().execute(insert_execution_claims_if_absent(d(), "j", "w2", 20, 2)), 0);
  } else {
    EXPECT_EQ(conn().execute_unless_key_taken(insert_execution_claims_if_absent(d(), "j", "w2", 20, 2)),
              sql::WriteOutcome::KeyTaken);
  }
  // The row still holds w1 with epoch 1 from the first insert, not w2 with epoch 2.
  EXPECT_EQ(owner("j"), (ClaimOwnerRow{"w1", 1}));
  EXPECT_FALSE(owner("other"));

  // A claim written without an epoch reads back without one.
  conn().execute(insert_execution_claims(d(), "bare", "w", 10, std::nullopt));
  // A NULL epoch decodes to an empty optional, not to 0.
  EXPECT_EQ(owner("bare"), (ClaimOwnerRow{"w", std::nullopt}));
}

// Job "b" is claimed first by "other", so the batch's ON CONFLICT skips that row, and RETURNING
// yields only the rows the batch actually inserted.
TEST_P(DispatchStatementsDb, BatchClaimReturnsOnlyTheRowsItWrote) {
  // insert_execution_claims_batch throws QueueError for SQLite, so this test only runs on
  // PostgreSQL.
  if (!pg()) GTEST_SKIP() << "SQLite claims a batch one statement per job";
  conn().execute(insert_execution_claims(d(), "b", "other", 1, 99));
  // The INT64_MAX epoch shows that the full 64-bit range survives the RETURNING decode.
  const std::vector<ExecutionClaimRow> rows{{"a", "w", 7, 1}, {"b", "w", 7, 2}, {"c", "w", 7, INT64_MAX}};
  auto written = conn().load<ClaimedEpochRow>(insert_execution_claims_batch(d(), rows));
  // The batch statement fixes no order for the returned rows, so they are sorted by job_id before
  // the comparison.
  std::sort(written.begin(), written.end(), [](const auto& x, const auto& y) { return x.job_id < y.job_id; });
  EXPECT_EQ(written, (std::vector<ClaimedEpochRow>{{"a", 1}, {"c", INT64_MAX}}));
  // The claim that was already there keeps its worker and its epoch of 99.
  EXPECT_EQ(owner("b"), (ClaimOwnerRow{"other", 99}));
}

// The sweep deletes claims whose claimed_at is strictly below the cutoff. With a cutoff of 100,
// the claim at 99 goes and the claim at exactly 100 stays.
TEST_P(DispatchStatementsDb, SweepTakesClaimsStrictlyOlderThanTheCutoff) {
  conn().execute(insert_execution_claims(d(), "older", "w", 99, 1));
  conn().execute(insert_execution_claims(d(), "at", "w", 100, 1));
  EXPECT_EQ(conn().execute(delete_execution_claims_claimed_before(d(), 100)), 1);
  EXPECT_FALSE(owner("older"));
  EXPECT_TRUE(owner("at"));
  // The claim of a job still running stays however old it is.
  insert_job("running", JobStatus::Pending, 10);
  // update_jobs_claim moves the Pending job to Running with started_at 1. The sweep's NOT EXISTS
  // looks for exactly that state.
  ASSERT_EQ(conn().execute(update_jobs_claim(d(), "running", 1)), 1);
  // claimed_at 1 is far below the cutoff, so only the Running-job exclusion can keep this claim.
  conn().execute(insert_execution_claims(d(), "running", "w", 1, 1));
  EXPECT_EQ(conn().execute(delete_execution_claims_claimed_before(d(), 100)), 0);
  EXPECT_TRUE(owner("running"));
}

// A take-over moves a claim only when the job matches and claimed_at is at most the given
// deadline. The new worker, time and epoch are then written in one update.
TEST_P(DispatchStatementsDb, TakeOverMovesOnlyAClaimTakenByTheDeadline) {
  conn().execute(insert_execution_claims(d(), "j", "w", 100, 5));
  // claimed_at 100 is above the deadline of 99, so nothing moves.
  EXPECT_EQ(conn().execute(update_execution_claims_take_over(d(), "j", "a", 200, 6, 99)), 0);
  // 100 <= 100 matches, and the claim becomes worker "a" with claimed_at 200 and epoch 6.
  EXPECT_EQ(conn().execute(update_execution_claims_take_over(d(), "j", "a", 200, 6, 100)), 1);
  EXPECT_EQ(owner("j"), (ClaimOwnerRow{"a", 6}));
  // The first taker stamped its own now: a second one finds nothing to move.
  EXPECT_EQ(conn().execute(update_execution_claims_take_over(d(), "j", "b", 200, 7, 100)), 0);
  EXPECT_EQ(owner("j"), (ClaimOwnerRow{"a", 6}));
}

// held_by_others returns claims whose worker is not in the given list. "live" is listed and "dead"
// is not, so only "b" comes back. "me" holds nothing and has no effect.
TEST_P(DispatchStatementsDb, OrphanAndUnclaimedScans) {
  conn().execute(insert_execution_claims(d(), "a", "live", 1, 1));
  conn().execute(insert_execution_claims(d(), "b", "dead", 1, 1));
  EXPECT_EQ(conn().load<ClaimHolderRow>(select_execution_claims_held_by_others(d(), {"live", "me"})),
            (std::vector<ClaimHolderRow>{{"b", "dead"}}));
  insert_job("r", JobStatus::Pending, 10);
  // Job "r" becomes Running with started_at 50.
  ASSERT_EQ(conn().execute(update_jobs_claim(d(), "r", 50)), 1);
  // The cut-off is strict: started_at 50 is not before 50, but it is before 51.
  EXPECT_TRUE(conn().load(select_jobs_running_started_before(d(), 50, std::nullopt), kJobListRow).empty());
  EXPECT_EQ(conn().load(select_jobs_running_started_before(d(), 51, std::nullopt), kJobListRow).size(), 1u);
  // Asking for namespace "n" leaves out "r" because its namespace is NULL.
  EXPECT_TRUE(
      conn().load(select_jobs_running_started_before(d(), 51, std::string("n")), kJobListRow).empty());
}

// A reclaim matches on the job and on the named previous owner, so a stale view of who owns the
// claim updates nothing.
TEST_P(DispatchStatementsDb, ReclaimMovesOnlyFromThePreviousOwner) {
  conn().execute(insert_execution_claims(d(), "j", "dead", 1, 5));
  // The previous owner does not match, so the claim keeps "dead" and epoch 5.
  EXPECT_EQ(conn().execute(update_execution_claims_reclaim(d(), "j", "someone-else", "new", 9, 6)), 0);
  EXPECT_EQ(owner("j"), (ClaimOwnerRow{"dead", 5}));
  EXPECT_EQ(conn().execute(update_execution_claims_reclaim(d(), "j", "dead", "new", 9, 6)), 1);
  EXPECT_EQ(owner("j"), (ClaimOwnerRow{"new", 6}));
}

TEST_P(DispatchStatementsDb, StepLookups) {
  // With no rows the load is empty. SUM over no rows is NULL, which decodes to an empty optional
  // rather than 0.
  EXPECT_TRUE(conn().load(select_job_steps_by_job(d(), "j", std::nullopt), kStepRecordRow).empty());
  EXPECT_FALSE(conn().one<std::optional<int64_t>>(select_job_steps_result_bytes(d(), "j")));

  // The rows go in out of seq order, so the sorted results below come from ORDER BY seq ASC and
  // not from insert order.
  step("s2", 2, "c#0", std::nullopt, Bytes{1, 2, 3}, std::nullopt);
  step("s0", 0, "a#0", std::string("n"), Bytes{1}, std::nullopt);
  step("s1", 1, "b#0", std::string("n"), std::nullopt, INT64_MAX);

  // Collects the step keys that the by-job load returns under a namespace scope, in the order the
  // rows come back.
  auto keys = [&](const NamespaceScope& scope) {
    std::vector<std::string> out;
    for (const StepRecord& r : conn().load(select_job_steps_by_job(d(), "j", scope), kStepRecordRow)) {
      out.push_back(r.step_key);
    }
    return out;
  };
  // With no scope, every step of "j" comes back in seq order: 0, 1, 2.
  EXPECT_EQ(keys(std::nullopt), (std::vector<std::string>{"a#0", "b#0", "c#0"}));
  EXPECT_EQ(keys("n"), (std::vector<std::string>{"a#0", "b#0"}));  // the NULL-namespace row is left out

  // 3 + 1 + 0 result bytes across the three steps.
  EXPECT_EQ(conn().one<std::optional<int64_t>>(select_job_steps_result_bytes(d(), "j")), 4);
  EXPECT_EQ(conn().one<int64_t>(count_job_steps_by_job(d(), "j")), 3);
  // The key "c#0" was recorded at seq 2, and an unknown key gives no row.
  EXPECT_EQ(conn().first<int32_t>(select_job_steps_seq_by_key(d(), "j", "c#0")), 2);
  EXPECT_FALSE(conn().first<int32_t>(select_job_steps_seq_by_key(d(), "j", "zz")));

  // Seq 0 is the run step "a#0", read back with its kind and its one-byte result.
  const auto run = conn().first<RecordedRunStepRow>(select_job_steps_run_at(d(), "j", 0));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->step_key, "a#0");
  EXPECT_EQ(run->kind, "run");
  EXPECT_EQ(run->result, Bytes{1});
  // Seq 1 is the sleep step, and its INT64_MAX wake_at decodes intact.
  const auto sleep = conn().first<RecordedSleepStepRow>(select_job_steps_sleep_at(d(), "j", 1));
  ASSERT_TRUE(sleep);
  EXPECT_EQ(sleep->kind, "sleep");
  EXPECT_EQ(sleep->wake_at, INT64_MAX);
  // No step was recorded at seq 7.
  EXPECT_FALSE(conn().first<RecordedRunStepRow>(select_job_steps_run_at(d(), "j", 7)));
}

// Both rate-limit statements are written for PostgreSQL only. They run inside a transaction so
// that the FOR UPDATE row lock has a transaction to belong to, and the lock is released at commit.
TEST_P(DispatchStatementsDb, PostgresBucketReadsCreateFullThenLock) {
  if (!pg()) GTEST_SKIP() << "SQLite reads the bucket with the plain lookup";
  sql::Transaction tx(conn());
  // Creates bucket "k" with tokens and max_tokens both 5, a refill rate of 0.5 and last_refill
  // 100.
  EXPECT_EQ(conn().execute(insert_rate_limits_if_absent("k", 5.0, 0.5, 100)), 1);
  // The key already exists, so the differing values of the second insert are dropped.
  EXPECT_EQ(conn().execute(insert_rate_limits_if_absent("k", 9.0, 9.0, 200)), 0);
  // The row reads back as key, tokens, max_tokens, refill_rate, last_refill = 5, 5, 0.5, 100,
  // which shows the second insert changed nothing.
  EXPECT_EQ(conn().one<RateLimitRow>(select_rate_limits_for_update("k")),
            (RateLimitRow{"k", 5.0, 5.0, 0.5, 100}));
  tx.commit();
}

TEST_P(DispatchStatementsDb, RunningCountReadsTheNamespaceBroadly) {
  insert_job("a", JobStatus::Running, 10, std::string("n"));
  insert_job("b", JobStatus::Running);
  insert_job("c", JobStatus::Pending, 10, std::string("n"));
  // With no scope, both Running jobs of "task" count, "a" in "n" and "b" with a NULL namespace.
  // Pending "c" never counts. Scoped to "n", only "a" counts.
  EXPECT_EQ(conn().one<int64_t>(count_jobs_running_by_task(d(), "task", std::nullopt)), 2);
  EXPECT_EQ(conn().one<int64_t>(count_jobs_running_by_task(d(), "task", "n")), 1);
  EXPECT_EQ(conn().one<int64_t>(count_jobs_running_by_task(d(), "other", std::nullopt)), 0);
}

// A taken job goes back to Pending only while it is still Running with the started_at the caller
// saw. The put-back also clears started_at.
TEST_P(DispatchStatementsDb, PutBackOnlyWhileRunningUnderTheSameStart) {
  insert_job("a", JobStatus::Pending);
  ASSERT_EQ(conn().execute(update_jobs_claim(d(), "a", 50)), 1);
  // started_at is 50, so a put-back that names start 49 matches nothing.
  EXPECT_EQ(conn().execute(update_jobs_release_taken(d(), "a", 49)), 0);  // another start
  EXPECT_EQ(conn().execute(update_jobs_release_taken(d(), "a", 50)), 1);
  // After the put-back the row is Pending with no started_at.
  const Job back = conn().one(select_jobs_row_by_id(d(), "a"), kJobRow);
  EXPECT_EQ(back.status, JobStatus::Pending);
  EXPECT_FALSE(back.started_at);
  EXPECT_EQ(conn().execute(update_jobs_release_taken(d(), "a", 50)), 0);  // no longer Running
}

// Checks that the share-locked row read decodes, and that the timeout scan copes with a timeout so
// large that started_at + timeout_ms would overflow.
TEST_P(DispatchStatementsDb, SharedReadAndHugeTimeouts) {
  insert_job("a", JobStatus::Pending, INT64_MAX);
  insert_job("b", JobStatus::Pending, 10);
  {
    // The share read runs inside a transaction. Its PostgreSQL text adds FOR SHARE, and its SQLite
    // text is the plain lookup.
    sql::Transaction tx(conn());
    EXPECT_EQ(conn().one(select_jobs_row_by_id_for_share(d(), "a"), kJobRow).id, "a");
    tx.commit();
  }
  // Both jobs start at 1000. That puts b's deadline at 1010 and a's far past the int64 range.
  ASSERT_EQ(conn().execute(update_jobs_claim(d(), "a", 1000)), 1);
  ASSERT_EQ(conn().execute(update_jobs_claim(d(), "b", 1000)), 1);
  // started_at + timeout_ms would leave int8 for a; the scan says "not yet".
  std::vector<std::string> late;
  for (const Job& j : conn().load(select_jobs_timed_out(d(), INT64_MAX - 1, std::nullopt), kJobListRow)) {
    late.push_back(j.id);
  }
  // Only b counts as late.
  EXPECT_EQ(late, std::vector<std::string>{"b"});
  // A timeout of 0 is none: never timed out.
  insert_job("none", JobStatus::Pending, 0);
  ASSERT_EQ(conn().execute(update_jobs_claim(d(), "none", 1000)), 1);
  // At 5000, b is past its deadline of 1010 and "none" never times out, so one row comes back.
  EXPECT_EQ(conn().load(select_jobs_timed_out(d(), 5000, std::nullopt), kJobListRow).size(), 1u);  // b
  // At exactly 1010, b's started_at + timeout_ms equals now, which does not count as timed out. A
  // job is late only once now is strictly past its deadline.
  EXPECT_TRUE(conn().load(select_jobs_timed_out(d(), 1010, std::nullopt), kJobListRow).empty());
}

// Runs every TEST_P once against SQLite and once against PostgreSQL. dialect_param_name names each
// instance.
INSTANTIATE_TEST_SUITE_P(Dialects, DispatchStatementsDb,
                         ::testing::Values(sql::Dialect::Sqlite, sql::Dialect::Postgres), dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
