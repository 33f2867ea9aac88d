// The SQL stores' archive building blocks: the single-job move inside an
// outcome's transaction, the sweep over rows an older build left in both
// tables, and the removal of archived jobs for good with their history.
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/time.h"
#include "ops/archive_fixture.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/enqueue.h"
#include "support/sql_only.h"

namespace tarvel {
namespace {

using ::tarvel::testing::Record;

class ArchiveSql : public ::tarvel::testing::SqlOnly<::tarvel::testing::ArchiveTest> {};

TEST_P(ArchiveSql, AJobAlreadyArchivedIsRemovedButNotCounted) {
  const Job j = storage_enqueue(storage(), request(), now_millis());
  finish(j.id, JobStatus::Dead, 5);
  // An older build left the row in both tables.
  {
    PooledConnection conn = store().checkout();
    insert_new_job(*conn, j, {});
  }
  set_status(j.id, JobStatus::Complete, 6);
  EXPECT_EQ(storage_archive_old_jobs(storage(), kArchiveEverything), 0u);
  EXPECT_EQ(count_jobs(), 0);
  EXPECT_EQ(storage_get_job(storage(), j.id, std::nullopt)->status, JobStatus::Dead);  // the older copy
}

TEST_P(ArchiveSql, SingleJobMoveTakesStepsAndClaimWithIt) {
  const Job j = storage_enqueue(storage(), request(), now_millis());
  add_related_rows(j.id);
  Job finished = finish(j.id, JobStatus::Complete, 50);
  EXPECT_EQ(count_jobs(), 0);
  EXPECT_EQ(archived(j.id), 1);
  EXPECT_EQ(related(Record::Step, j.id), 0);
  EXPECT_EQ(related(Record::Claim, j.id), 0);
  EXPECT_EQ(related(Record::DependencyEdge, j.id), 1);
  EXPECT_EQ(related(Record::JobError, j.id), 1);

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

// A full purge batch: 500 archived jobs each with an edge on either end, a
// replay, an error, a log line and a metric go, in chunks that keep SQLite
// under its bind limit; another job's rows stay.
TEST_P(ArchiveSql, RemovalOfArchivedJobsTakesTheirHistoryWithThem) {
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
  const Job kept = storage_enqueue(storage(), request(), now_millis());
  add_related_rows(kept.id);

  const auto remove_all = [&] { return sql_delete_archived_jobs(*conn, ids, /*with_history=*/true); };
  EXPECT_EQ(sql::with_transaction(*conn, write_tx(store()), remove_all), 500);
  for (const char* table : {"archived_jobs", "replay_history", "task_logs", "task_metrics"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_dependencies"), 1);  // the kept job's own edge
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 1);
  EXPECT_EQ(related(Record::JobError, kept.id), 1);
  EXPECT_EQ(sql_delete_archived_jobs(*conn, {}, true), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, ArchiveSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
