// What taking work costs on the PostgreSQL wire, on a warm connection: a
// dequeue waits for its scan, then for its takes (the claim updates with
// the taken rows' reads, and a claiming batch's claims, all together), then
// commits; a single claim is one statement; a batch claim is its insert
// (with BEGIN) and the COMMIT. Nothing else travels alone, and each of
// them still succeeds right after the server ended the pooled connection's
// session.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/time.h"
#include "model/attempt_outcome.h"
#include "model/enqueue_options.h"
#include "storage/pg_wire_fixture.h"

namespace tarvel {
namespace {

class PgDispatchRoundTrips : public testing::PgWireTest {
 protected:
  std::string pending_job(const std::string& queue = "q") const {
    EnqueueOptions o;
    o.task_name = "task";
    o.queue = queue;
    return storage_enqueue(*storage_, o, now_millis()).id;
  }

  // A pending job of queue q whose one dependency has completed.
  std::string ready_dependent() const {
    const std::string dependency = pending_job("deps");
    const std::optional<Job> taken =
        storage_dequeue_next(*storage_, {"deps"}, now_millis(), NamespaceScope::any(), {});
    const std::optional<int64_t> epoch = storage_claim_execution(*storage_, dependency, "w", now_millis());
    EXPECT_TRUE(taken && epoch);
    EXPECT_EQ(storage_complete_job(*storage_, dependency, std::nullopt, AttemptClaim{"w", 0, epoch},
                                   NamespaceScope::any(), now_millis()),
              AttemptWrite::Applied);
    EnqueueOptions o;
    o.task_name = "task";
    o.queue = "q";
    o.depends_on = {dependency};
    return storage_enqueue(*storage_, o, now_millis()).id;
  }

  std::optional<Job> dequeue() const {
    return storage_dequeue_next(*storage_, {"q"}, now_millis(), NamespaceScope::any(), {});
  }
};

TEST_F(PgDispatchRoundTrips, OnlyTheStatementsThatWaitCostARoundTrip) {
  // Prepares every statement once (the claims on jobs of another queue).
  pending_job();
  ASSERT_TRUE(dequeue());
  ASSERT_TRUE(storage_claim_execution(*storage_, pending_job("other"), "w", now_millis()));
  ASSERT_EQ(storage_claim_executions(*storage_, {pending_job("other")}, "w", now_millis()).size(), 1u);

  // An empty queue: the scan with BEGIN, then COMMIT.
  uint64_t before = round_trips();
  ASSERT_FALSE(dequeue());
  EXPECT_EQ(round_trips() - before, 2u);

  // BEGIN with the scan (1), the claim update with the row read (1), COMMIT (1).
  const std::string id = pending_job();
  before = round_trips();
  const std::optional<Job> job = dequeue();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, id);
  EXPECT_EQ(job->status, JobStatus::Running);
  EXPECT_EQ(round_trips() - before, 3u);

  // A job with a dependency: the dependency list waits for the scan, both
  // counts of unfinished dependencies travel together.
  ASSERT_EQ(dequeue()->id, ready_dependent());
  const std::string dependent = ready_dependent();
  before = round_trips();
  ASSERT_EQ(dequeue()->id, dependent);
  EXPECT_EQ(round_trips() - before, 5u);

  // A batch: the scan, every take with its row read together, COMMIT.
  for (int i = 0; i < 3; ++i) pending_job("many");
  before = round_trips();
  ASSERT_EQ(storage_dequeue_batch(*storage_, {"many"}, now_millis(), NamespaceScope::any(), 5, {}).size(),
            3u);
  EXPECT_EQ(round_trips() - before, 3u);

  // A batch that claims what it takes: the claims' insert travels with the
  // takes, then COMMIT.
  for (int i = 0; i < 3; ++i) pending_job("many");
  before = round_trips();
  const std::vector<ClaimedJob> claimed =
      storage_dequeue_claim_batch(*storage_, {"many"}, now_millis(), NamespaceScope::any(), 5, {}, "w");
  EXPECT_EQ(round_trips() - before, 3u);
  ASSERT_EQ(claimed.size(), 3u);
  for (const ClaimedJob& c : claimed) EXPECT_TRUE(c.epoch);

  before = round_trips();
  ASSERT_TRUE(storage_claim_execution(*storage_, id, "w", now_millis()));
  EXPECT_EQ(round_trips() - before, 1u);

  // Up to the chunk size, one insert with RETURNING; then COMMIT.
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(pending_job());
  before = round_trips();
  const std::vector<std::optional<int64_t>> epochs =
      storage_claim_executions(*storage_, ids, "w", now_millis());
  EXPECT_EQ(round_trips() - before, 2u);
  for (const std::optional<int64_t>& epoch : epochs) EXPECT_TRUE(epoch);
}

TEST_F(PgDispatchRoundTrips, ClaimsOfTwelveThousandAndOneJobsGoInThreeStatements) {
  storage_claim_executions(*storage_, {"warm"}, "w", now_millis());
  std::vector<std::string> ids;
  for (int i = 0; i < 12001; ++i) ids.push_back("job-" + std::to_string(i));
  // BEGIN with 5000 rows (1), 5000 rows (1), 2001 rows (1), COMMIT (1).
  const uint64_t before = round_trips();
  const std::vector<std::optional<int64_t>> epochs =
      storage_claim_executions(*storage_, ids, "w", now_millis());
  EXPECT_EQ(round_trips() - before, 4u);
  EXPECT_EQ(std::count_if(epochs.begin(), epochs.end(), [](const auto& e) { return e.has_value(); }), 12001);
}

TEST_F(PgDispatchRoundTrips, DequeueAndClaimsOutliveATerminatedConnection) {
  const std::string first = pending_job();
  const std::string second = pending_job();
  terminate_the_pooled_connection();
  const std::optional<Job> job = dequeue();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, first);
  terminate_the_pooled_connection();
  EXPECT_TRUE(storage_claim_execution(*storage_, first, "w", now_millis()));
  terminate_the_pooled_connection();
  const std::vector<std::optional<int64_t>> epochs =
      storage_claim_executions(*storage_, {second}, "w", now_millis());
  ASSERT_EQ(epochs.size(), 1u);
  EXPECT_TRUE(epochs[0]);
  EXPECT_EQ(storage_get_job(*storage_, first, std::nullopt)->status, JobStatus::Running);
}

}  // namespace
}  // namespace tarvel
