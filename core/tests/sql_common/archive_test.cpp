// Moving finished jobs into the archive: the single-job move inside an
// outcome's transaction, the bulk sweep, and the sweep that opening a store
// runs after its migrations.
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/time.h"
#include "sql_common/ops_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;
using ::tarvel::testing::StoreKind;

class Archive : public OpsTest {
 protected:
  // A durable step, an execution claim, a dependency edge and an error row
  // of one job.
  void add_related_rows(const std::string& id) const {
    exec("INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES (" + quoted(id + "-s") +
         ", " + quoted(id) + ", 'step', 0, 1)");
    claim(id);
    exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES (" + quoted(id + "-d") +
         ", " + quoted(id) + ", 'other')");
    exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES (" + quoted(id + "-e") +
         ", " + quoted(id) + ", 1, 'boom', 1)");
  }
  int64_t related(const char* table, const std::string& id) const {
    return count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE job_id = " + quoted(id));
  }
  int64_t archived(const std::string& id) const {
    return count("SELECT COUNT(*) FROM archived_jobs WHERE id = " + quoted(id));
  }
};

TEST_P(Archive, BulkSweepTakesCompleteDeadAndCancelledStrictlyBeforeTheCutoff) {
  std::vector<std::string> by_status;
  for (int s = 0; s <= 5; ++s) {
    const Job j = sql_enqueue(store(), request(), now_millis());
    set_status(j.id, static_cast<JobStatus>(s), 100);
    by_status.push_back(j.id);
  }
  const Job no_completion = sql_enqueue(store(), request(), now_millis());
  set_status(no_completion.id, JobStatus::Complete);
  const Job at_cutoff = sql_enqueue(store(), request(), now_millis());
  set_status(at_cutoff.id, JobStatus::Dead, 200);

  EXPECT_EQ(sql_archive_old_jobs(store(), 200), 3u);
  for (int s = 0; s <= 5; ++s) {
    const bool moved = s == 2 || s == 4 || s == 5;
    EXPECT_EQ(archived(by_status[s]), moved ? 1 : 0) << s;
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = " + quoted(by_status[s])), moved ? 0 : 1) << s;
  }
  EXPECT_EQ(archived(no_completion.id), 0);
  EXPECT_EQ(archived(at_cutoff.id), 0);
  EXPECT_EQ(sql_archive_old_jobs(store(), 201), 1u);
  EXPECT_EQ(sql_archive_old_jobs(store(), kArchiveEverything), 0u);
  const std::optional<Job> back = sql_get_job(store(), at_cutoff.id, std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, JobStatus::Dead);
  EXPECT_EQ(back->payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(storage_archive_old_jobs(storage(), kArchiveEverything), 0u);
}

TEST_P(Archive, BulkSweepRemovesStepsAndClaimsButKeepsHistory) {
  const Job done = sql_enqueue(store(), request(), now_millis());
  const Job live = sql_enqueue(store(), request(), now_millis());
  add_related_rows(done.id);
  add_related_rows(live.id);
  set_status(done.id, JobStatus::Complete, 10);
  EXPECT_EQ(sql_archive_old_jobs(store(), kArchiveEverything), 1u);
  EXPECT_EQ(related("job_steps", done.id), 0);
  EXPECT_EQ(related("execution_claims", done.id), 0);
  EXPECT_EQ(related("job_dependencies", done.id), 1);
  EXPECT_EQ(related("job_errors", done.id), 1);
  EXPECT_EQ(related("job_steps", live.id), 1);
  EXPECT_EQ(related("execution_claims", live.id), 1);
}

TEST_P(Archive, AJobAlreadyArchivedIsRemovedButNotCounted) {
  const Job j = sql_enqueue(store(), request(), now_millis());
  finish(j.id, JobStatus::Dead, 5);
  // An older build left the row in both tables.
  {
    PooledConnection conn = store().checkout();
    insert_new_job(*conn, j, {});
  }
  set_status(j.id, JobStatus::Complete, 6);
  EXPECT_EQ(sql_archive_old_jobs(store(), kArchiveEverything), 0u);
  EXPECT_EQ(count_jobs(), 0);
  EXPECT_EQ(sql_get_job(store(), j.id, std::nullopt)->status, JobStatus::Dead);  // the older copy
}

TEST_P(Archive, SingleJobMoveTakesStepsAndClaimWithIt) {
  const Job j = sql_enqueue(store(), request(), now_millis());
  add_related_rows(j.id);
  Job finished = finish(j.id, JobStatus::Complete, 50);
  EXPECT_EQ(count_jobs(), 0);
  EXPECT_EQ(archived(j.id), 1);
  EXPECT_EQ(related("job_steps", j.id), 0);
  EXPECT_EQ(related("execution_claims", j.id), 0);
  EXPECT_EQ(related("job_dependencies", j.id), 1);
  EXPECT_EQ(related("job_errors", j.id), 1);

  // Moving an id the archive already holds fails, and the caller's
  // transaction leaves the live row where it was.
  {
    PooledConnection conn = store().checkout();
    insert_new_job(*conn, j, {});
  }
  PooledConnection conn = store().checkout();
  EXPECT_THROW(sql::with_transaction(*conn, write_tx(store()), [&] { sql_archive_job(*conn, finished); }),
               QueueError);
  EXPECT_EQ(count_jobs(), 1);
  EXPECT_EQ(archived(j.id), 1);
}

TEST_P(Archive, OpeningTheStoreSweepsUpFinishedJobs) {
  const Job done = sql_enqueue(store(), request(), now_millis());
  const Job failed = sql_enqueue(store(), request(), now_millis());
  set_status(done.id, JobStatus::Cancelled, 10);
  set_status(failed.id, JobStatus::Failed, 10);
  const Storage reopened = open_again();
  EXPECT_EQ(archived(done.id), 1);
  EXPECT_EQ(archived(failed.id), 0);
  EXPECT_EQ(count_jobs(), 1);
  EXPECT_EQ(sql_get_job(reopened.sql(), done.id, std::nullopt)->status, JobStatus::Cancelled);
}

INSTANTIATE_TEST_SUITE_P(Stores, Archive, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
