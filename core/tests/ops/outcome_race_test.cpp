// A completion and a retry of one attempt racing from two handles on one
// store (connections of their own, as two processes have): every round ends with
// exactly one of the two outcomes applied and the job in the state that one
// leaves, never both.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "common/error.h"
#include "ops/outcome_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::JobPlace;
using ::tarvel::testing::OutcomeTest;

constexpr int kRounds = 40;

// What one racer saw: its outcome, or that it found the job not running.
enum class Seen { Applied, ClaimLost, NotFound, Failed };

template <class F>
Seen seen(F call) {
  try {
    return call() == AttemptWrite::Applied ? Seen::Applied : Seen::ClaimLost;
  } catch (const QueueError& e) {
    return e.kind() == QueueErrorKind::JobNotFound ? Seen::NotFound : Seen::Failed;
  }
}

class OutcomeRace : public OutcomeTest {};

TEST_P(OutcomeRace, RetryAgainstCompletionLeavesOneOutcome) {
  const Storage other = open_again();
  const Storage stores[2] = {storage(), other};
  int completed = 0;
  int retried = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = enqueue();
    const AttemptClaim claim = run(id);
    Seen results[2] = {Seen::Failed, Seen::Failed};
    std::latch start(2);
    std::thread complete([&] {
      start.arrive_and_wait();
      results[0] =
          seen([&] { return storage_complete_job(stores[0], id, Bytes{1}, claim, std::nullopt, kNow); });
    });
    std::thread retry([&] {
      start.arrive_and_wait();
      results[1] = seen([&] { return storage_retry_job(stores[1], id, kNow + 10, claim, std::nullopt); });
    });
    complete.join();
    retry.join();

    ASSERT_NE(results[0], Seen::Failed);
    ASSERT_NE(results[1], Seen::Failed);
    ASSERT_EQ((results[0] == Seen::Applied) + (results[1] == Seen::Applied), 1);
    const Job j = job(id);
    if (results[0] == Seen::Applied) {
      ++completed;
      EXPECT_EQ(results[1], Seen::ClaimLost);
      EXPECT_FALSE(live(id));
      EXPECT_EQ(j.status, JobStatus::Complete);
      EXPECT_EQ(j.retry_count, 0);
    } else {
      ++retried;
      EXPECT_EQ(results[0], Seen::NotFound);  // no longer Running
      EXPECT_TRUE(live(id));
      EXPECT_EQ(j.status, JobStatus::Pending);
      EXPECT_EQ(j.retry_count, 1);
      EXPECT_FALSE(probe().has_job(JobPlace::Archived, id));
    }
    EXPECT_EQ(claims(id), 0);
  }
  EXPECT_EQ(completed + retried, kRounds);
}

INSTANTIATE_TEST_SUITE_P(Stores, OutcomeRace, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
