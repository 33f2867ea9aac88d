// Moving finished jobs into the archive on every store: the bulk sweep, what
// it takes along and what it leaves, and the sweep that opening a store runs
// after its migrations.
#include <gtest/gtest.h>

#include "common/time.h"
#include "ops/archive_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::Record;

// Runs on every store kind in kStoreKinds.
class Archive : public ::tarvel::testing::ArchiveTest {};

// One job per status value 0 to 5, each finished at instant 100; a sweep with cutoff 200 is
// expected to move exactly the values 2, 4 and 5.
TEST_P(Archive, BulkSweepTakesCompleteDeadAndCancelledStrictlyBeforeTheCutoff) {
  std::vector<std::string> by_status;
  for (int s = 0; s <= 5; ++s) {
    const Job j = storage_enqueue(storage(), request(), now_millis());
    set_status(j.id, static_cast<JobStatus>(s), 100);
    by_status.push_back(j.id);
  }
  const Job no_completion = storage_enqueue(storage(), request(), now_millis());
  // No completion instant is given, so this job stays live even under the kEverything sweep below.
  set_status(no_completion.id, JobStatus::Complete);
  const Job at_cutoff = storage_enqueue(storage(), request(), now_millis());
  // Finished exactly at the cutoff: 200 is not before 200, so it stays until the cutoff is 201.
  set_status(at_cutoff.id, JobStatus::Dead, 200);

  EXPECT_EQ(storage_archive_old_jobs(storage(), 200), 3u);
  for (int s = 0; s <= 5; ++s) {
    const bool moved = s == 2 || s == 4 || s == 5;
    EXPECT_EQ(archived(by_status[s]), moved ? 1 : 0) << s;
    EXPECT_EQ(live(by_status[s]), !moved) << s;
  }
  EXPECT_EQ(archived(no_completion.id), 0);
  EXPECT_EQ(archived(at_cutoff.id), 0);
  EXPECT_EQ(storage_archive_old_jobs(storage(), 201), 1u);
  EXPECT_EQ(storage_archive_old_jobs(storage(), kEverything), 0u);
  // An archived job is still found by id, with its status and payload as they were.
  const std::optional<Job> back = storage_get_job(storage(), at_cutoff.id, std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, JobStatus::Dead);
  EXPECT_EQ(back->payload, (Bytes{1, 2, 3}));
  // A repeated sweep finds nothing more to move.
  EXPECT_EQ(storage_archive_old_jobs(storage(), kEverything), 0u);
}

// The move deletes the job's steps and execution claims but keeps its dependency edge and error
// row; the live job's records are untouched.
TEST_P(Archive, BulkSweepRemovesStepsAndClaimsButKeepsHistory) {
  const Job done = storage_enqueue(storage(), request(), now_millis());
  const Job live = storage_enqueue(storage(), request(), now_millis());
  add_related_rows(done.id);
  add_related_rows(live.id);
  set_status(done.id, JobStatus::Complete, 10);
  EXPECT_EQ(storage_archive_old_jobs(storage(), kEverything), 1u);
  EXPECT_EQ(related(Record::Step, done.id), 0);
  EXPECT_EQ(related(Record::Claim, done.id), 0);
  EXPECT_EQ(related(Record::DependencyEdge, done.id), 1);
  EXPECT_EQ(related(Record::JobError, done.id), 1);
  EXPECT_EQ(related(Record::Step, live.id), 1);
  EXPECT_EQ(related(Record::Claim, live.id), 1);
}

// Opening a Redis store runs no migrations and no sweep.
class ArchiveOnOpen : public ::tarvel::testing::ArchiveTest {};

// Reopening runs the sweep: the cancelled job is archived and keeps its status, while the failed
// one stays live.
TEST_P(ArchiveOnOpen, OpeningTheStoreSweepsUpFinishedJobs) {
  const Job done = storage_enqueue(storage(), request(), now_millis());
  const Job failed = storage_enqueue(storage(), request(), now_millis());
  set_status(done.id, JobStatus::Cancelled, 10);
  set_status(failed.id, JobStatus::Failed, 10);
  const Storage reopened = open_again();
  EXPECT_EQ(archived(done.id), 1);
  EXPECT_EQ(archived(failed.id), 0);
  EXPECT_EQ(count_jobs(), 1);
  EXPECT_EQ(storage_get_job(reopened, done.id, std::nullopt)->status, JobStatus::Cancelled);
}

INSTANTIATE_TEST_SUITE_P(Stores, Archive, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);
// The sweep on open is checked only on the SQL store kinds.
INSTANTIATE_TEST_SUITE_P(Stores, ArchiveOnOpen, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
