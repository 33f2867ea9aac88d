// What the outcome of an attempt costs on the PostgreSQL wire, on a warm
// connection: the reads (the claim check's two and the job row, of every
// job of a batch) travel together with the checkout and BEGIN; every write
// nobody reads (a retry's update among them) travels with the COMMIT. A
// completion or retry right after the server closed the pooled connection
// still succeeds.
#include <gtest/gtest.h>

#include "common/time.h"
#include "model/enqueue_options.h"
#include "storage/pg_wire_fixture.h"

namespace tarvel {
namespace {

class PgOutcomeRoundTrips : public testing::PgWireTest {
 protected:
  // A job left Running under the claim of `claim`, as a dispatch leaves it.
  std::string running_job() const {
    EnqueueOptions o;
    o.task_name = "task";
    o.queue = "q";
    const Job job = storage_enqueue(*storage_, o, now_millis());
    PooledConnection conn = pg_checkout(storage_->pg());
    conn->execute(
        sql::Statement{"UPDATE jobs SET status = 1 WHERE id = $1", {sql::SqlValue::text(job.id)}, false});
    conn->execute(sql::Statement{
        "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ($1, 'w', 1, 7)",
        {sql::SqlValue::text(job.id)},
        false});
    return job.id;
  }

  const AttemptClaim claim{"w", 0, 7};
};

TEST_F(PgOutcomeRoundTrips, OnlyTheStatementsThatWaitCostARoundTrip) {
  // Prepares the statements of each operation once.
  ASSERT_EQ(storage_complete_job(*storage_, running_job(), Bytes{1}, claim, std::nullopt, 1),
            AttemptWrite::Applied);
  ASSERT_EQ(storage_retry_job(*storage_, running_job(), 1, claim, std::nullopt), AttemptWrite::Applied);
  ASSERT_EQ(storage_complete_jobs_batch(
                *storage_, {JobSuccess{running_job(), "task", std::nullopt, 1, claim}}, std::nullopt, 1),
            AttemptWrite::Applied);

  // The claim check's reads with the running job's read (1), then the
  // archive with the COMMIT (1).
  std::string id = running_job();
  uint64_t before = round_trips();
  ASSERT_EQ(storage_complete_job(*storage_, id, Bytes{1}, claim, std::nullopt, 1), AttemptWrite::Applied);
  EXPECT_EQ(round_trips() - before, 2u);

  // The claim check (1), then the update and the claim release with the
  // COMMIT (1).
  id = running_job();
  before = round_trips();
  ASSERT_EQ(storage_retry_job(*storage_, id, 1, claim, std::nullopt), AttemptWrite::Applied);
  EXPECT_EQ(round_trips() - before, 2u);

  // Every job's reads together (1), every archive and metric with the
  // COMMIT (1).
  std::vector<JobSuccess> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(JobSuccess{running_job(), "task", std::nullopt, 1, claim});
  before = round_trips();
  ASSERT_EQ(storage_complete_jobs_batch(*storage_, batch, std::nullopt, 1), AttemptWrite::Applied);
  EXPECT_EQ(round_trips() - before, 2u);

  // The breaker records of the batch's tasks travel with its reads: the
  // record of a task that has one (as it stood then), none for the other.
  CircuitBreakerState breaker;
  breaker.task_name = "task";
  breaker.failure_count = 2;
  breaker.threshold = 5;
  storage_save_circuit_breaker(*storage_, breaker);
  batch.clear();
  for (int i = 0; i < 3; ++i) batch.push_back(JobSuccess{running_job(), "task", std::nullopt, 1, claim});
  batch.push_back(JobSuccess{running_job(), "other", std::nullopt, 1, claim});
  BreakerReads breakers;
  before = round_trips();
  ASSERT_EQ(
      storage_complete_jobs_batch(*storage_, batch, std::nullopt, 1, nullptr, {"task", "other"}, breakers),
      AttemptWrite::Applied);
  EXPECT_EQ(round_trips() - before, 2u);
  ASSERT_TRUE(breakers);
  ASSERT_EQ(breakers->size(), 2u);
  EXPECT_EQ((*breakers)[0], std::optional<CircuitBreakerState>(breaker));
  EXPECT_FALSE((*breakers)[1]);

  // A batch whose claim is lost reads nothing along.
  batch = {JobSuccess{running_job(), "task", std::nullopt, 1, AttemptClaim{"w", 0, 8}}};
  EXPECT_EQ(storage_complete_jobs_batch(*storage_, batch, std::nullopt, 1, nullptr, {"task"}, breakers),
            AttemptWrite::ClaimLost);
  EXPECT_FALSE(breakers);
}

TEST_F(PgOutcomeRoundTrips, JoinedSuccessesShareTheBatchsCommit) {
  ASSERT_EQ(storage_complete_jobs_batch(
                *storage_, {JobSuccess{running_job(), "task", std::nullopt, 1, claim}}, std::nullopt, 1),
            AttemptWrite::Applied);
  const std::vector<JobSuccess> batch{JobSuccess{running_job(), "task", std::nullopt, 1, claim},
                                      JobSuccess{running_job(), "task", std::nullopt, 1, claim}};
  std::vector<std::vector<JobSuccess>> waiting;
  for (int round = 0; round < 3; ++round) {
    waiting.push_back({JobSuccess{running_job(), "task", Bytes{2}, 1, claim}});
  }
  int asked = 0;
  const JoinSuccesses join = [&] { return asked < 3 ? waiting[asked++] : std::vector<JobSuccess>{}; };
  BreakerReads breakers;
  size_t finalised = 0;
  const uint64_t before = round_trips();
  ASSERT_EQ(
      storage_complete_jobs_batch(*storage_, batch, std::nullopt, 1, &finalised, {"task"}, breakers, join),
      AttemptWrite::Applied);
  // The batch's reads (1); the reads of each joined round with the writes
  // before it (2); the last writes with the COMMIT (1). A third round is
  // not asked for.
  EXPECT_EQ(round_trips() - before, 4u);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(finalised, 4u);
  for (const JobSuccess& s : {batch[0], batch[1], waiting[0][0], waiting[1][0]}) {
    EXPECT_EQ(storage_get_job(*storage_, s.job_id, std::nullopt)->status, JobStatus::Complete) << s.job_id;
  }
  EXPECT_EQ(storage_get_job(*storage_, waiting[1][0].job_id, std::nullopt)->result,
            std::optional<Bytes>(Bytes{2}));
  EXPECT_EQ(storage_get_job(*storage_, waiting[2][0].job_id, std::nullopt)->status, JobStatus::Running);
}

TEST_F(PgOutcomeRoundTrips, CompletionAndRetryOutliveATerminatedConnection) {
  const std::string done = running_job();
  const std::string again = running_job();
  terminate_the_pooled_connection();
  EXPECT_EQ(storage_complete_job(*storage_, done, Bytes{1}, claim, std::nullopt, 1), AttemptWrite::Applied);
  terminate_the_pooled_connection();
  EXPECT_EQ(storage_retry_job(*storage_, again, 1, claim, std::nullopt), AttemptWrite::Applied);
  EXPECT_EQ(storage_get_job(*storage_, done, std::nullopt)->status, JobStatus::Complete);
  EXPECT_EQ(storage_get_job(*storage_, again, std::nullopt)->status, JobStatus::Pending);
}

}  // namespace
}  // namespace tarvel
