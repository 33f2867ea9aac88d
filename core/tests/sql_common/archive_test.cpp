// Moving finished jobs into the archive: the single-job move inside an
// outcome's transaction, the bulk sweep, the sweep that opening a store
// runs after its migrations, and the removal of archived jobs for good.
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/time.h"
#include "sql_common/sql_ops_fixture.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/enqueue.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using OpsTest = ::tarvel::testing::SqlOpsTest;
using ::tarvel::testing::StoreKind;

class Archive : public OpsTest {
 protected:
  // A durable step, an execution claim, a dependency edge and an error row
  // of one job.
  void add_related_rows(const std::string& id) const {
    exec("INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES (" + quoted(id + "-s") + ", " +
         quoted(id) + ", 'step', 0, 1)");
    claim(id);
    exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES (" + quoted(id + "-d") + ", " +
         quoted(id) + ", 'other')");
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

// A full purge batch: 500 archived jobs each with an edge on either end, a
// replay, an error, a log line and a metric go, in chunks that keep SQLite
// under its bind limit; another job's rows stay.
TEST_P(Archive, RemovalOfArchivedJobsTakesTheirHistoryWithThem) {
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) ids.push_back("purged-" + std::to_string(i));
  PooledConnection conn = store().checkout();
  sql::with_transaction(*conn, write_tx(store()), [&] {
    for (const std::string& id : ids) {
      for (const std::string& sql :
           {"INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, "
            "scheduled_at) VALUES (" +
                quoted(id) + ", 'q', 't', " + (pg() ? "'\\x00'" : "x'00'") + ", 2, 1, 1)",
            "INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES (" + quoted(id + "-in") +
                ", " + quoted(id) + ", 'kept')",
            "INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES (" + quoted(id + "-out") +
                ", 'kept', " + quoted(id) + ")",
            "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at) VALUES (" +
                quoted(id) + ", " + quoted(id) + ", 'r', 1)",
            "INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES (" + quoted(id) + ", " +
                quoted(id) + ", 1, 'e', 1)",
            "INSERT INTO task_logs (id, job_id, task_name, message, logged_at) VALUES (" + quoted(id) + ", " +
                quoted(id) + ", 't', 'm', 1)",
            "INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, recorded_at) VALUES (" +
                quoted(id) + ", 't', " + quoted(id) + ", 1, 1)"}) {
        conn->execute(sql::raw(sql, {}, false));
      }
    }
  });
  const Job kept = sql_enqueue(store(), request(), now_millis());
  add_related_rows(kept.id);

  const auto remove_all = [&] { return sql_delete_archived_jobs(*conn, ids, /*with_history=*/true); };
  EXPECT_EQ(sql::with_transaction(*conn, write_tx(store()), remove_all), 500);
  for (const char* table : {"archived_jobs", "replay_history", "task_logs", "task_metrics"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_dependencies"), 1);  // the kept job's own edge
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 1);
  EXPECT_EQ(related("job_errors", kept.id), 1);
  EXPECT_EQ(sql_delete_archived_jobs(*conn, {}, true), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, Archive, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
