// The reads, retention statements and deletes of the history and
// observability tables run on freshly migrated SQLite and PostgreSQL
// stores and touch exactly the rows their texts name.
#include <gtest/gtest.h>

#include <algorithm>

#include "migrated_store.h"
#include "storage/sql/builder.h"
#include "storage/sql/connection.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/job_control_statements.h"
#include "storage/statements/job_errors_statements.h"
#include "storage/statements/task_logs_statements.h"
#include "storage/statements/task_metrics_statements.h"

namespace tarvel::statements {
namespace {

using testing::dialect_param_name;
using testing::MigratedStoreTest;
using Ids = std::vector<std::string>;

// Runs each history test per dialect on a migrated store. The helpers read ids back in sorted
// order, count a table's rows, and seed metrics rows.
class HistoryDbTest : public MigratedStoreTest {
 protected:
  // Loads a one-column list of strings and sorts it, so the checks do not depend on the order rows
  // come back.
  Ids sorted(const sql::Statement& s) {
    Ids out = conn().load<std::string>(s);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts every row in the named table with a raw COUNT(*) and no binds.
  int64_t rows(const char* table) {
    return conn().one<int64_t>(sql::raw(std::string("SELECT COUNT(*) FROM ") + table, {}, false));
  }
  // Seeds a task_metrics row for job "job" with wall time 1, memory 0, succeeded true, and the
  // given recorded_at and namespace.
  void metric(std::string id, std::string task, int64_t at, std::optional<std::string> ns) {
    conn().execute(insert_task_metrics(
        d(), TaskMetricRow{std::move(id), std::move(task), "job", 1, 0, true, at, std::move(ns)}));
  }
};

// The cut-off is 100 and inclusive, so m4 at 99 is always left out. The rest come back by
// recorded_at descending: m3 (300), m2 (200), m1 (100).
TEST_P(HistoryDbTest, MetricsSinceAreNewestFirstAndFilteredByTaskAndNamespace) {
  metric("m1", "send", 100, std::nullopt);
  metric("m2", "send", 200, "ns");
  metric("m3", "other", 300, "ns");
  metric("m4", "send", 99, "ns");  // before the cut-off
  auto ids = [&](const std::optional<std::string>& task, const NamespaceScope& scope) {
    Ids out;
    for (const TaskMetricRow& r :
         conn().load<TaskMetricRow>(select_task_metrics_since(d(), 100, task, scope))) {
      out.push_back(r.id);
    }
    return out;
  };
  EXPECT_EQ(ids(std::nullopt, std::nullopt), (Ids{"m3", "m2", "m1"}));  // recorded_at >= cut-off
  EXPECT_EQ(ids("send", std::nullopt), (Ids{"m2", "m1"}));
  EXPECT_EQ(ids(std::nullopt, "ns"), (Ids{"m3", "m2"}));  // never the rows without one
  // Task and namespace together leave only m2. m4 would also match both filters but falls before
  // the cut-off.
  EXPECT_EQ(ids("send", "ns"), Ids{"m2"});
}

TEST_P(HistoryDbTest, RetentionKeepsTheRowStampedAtTheCutoff) {
  // Seeds errors, metrics and logs with the same ids at 10, 50 and 51, so each retention cut-off
  // can be checked at its boundary.
  for (const auto& [id, at] : {std::pair{"e1", 10}, {"e2", 50}, {"e3", 51}}) {
    conn().execute(insert_job_errors(d(), JobError{id, "j", 1, "x", at}));
    metric(id, "t", at, std::nullopt);
    conn().execute(
        insert_task_logs(d(), TaskLogRow{id, "j", "t", "info", "m", std::nullopt, at, std::nullopt}));
  }
  // Before 50 is strict, so e2 at exactly 50 stays. The 500 is the batch limit.
  EXPECT_EQ(sorted(select_job_errors_ids_failed_before(d(), 50, 500)), Ids{"e1"});
  EXPECT_EQ(conn().one<int64_t>(count_job_errors_failed_before(d(), 51)), 2);
  EXPECT_EQ(sorted(select_task_metrics_ids_recorded_before(d(), 51, 500)), (Ids{"e1", "e2"}));
  // Two metrics fall before 52, but the batch limit of 1 caps the result at one id.
  EXPECT_EQ(sorted(select_task_metrics_ids_recorded_before(d(), 52, 1)).size(), 1u);
  EXPECT_EQ(conn().one<int64_t>(count_task_metrics_recorded_before(d(), 50)), 1);
  EXPECT_EQ(sorted(select_task_logs_ids_logged_before(d(), 51, 500)), (Ids{"e1", "e2"}));
  EXPECT_EQ(conn().one<int64_t>(count_task_logs_logged_before(d(), 50)), 1);
}

TEST_P(HistoryDbTest, DeletesByIdsAndByJobIds) {
  // Each job jN gets error, metric, log and replay rows with id "xjN", plus an archived copy of
  // the job itself.
  for (const char* job : {"j1", "j2", "j3"}) {
    const std::string id = std::string("x") + job;
    conn().execute(insert_job_errors(d(), JobError{id, job, 1, "x", 1}));
    conn().execute(insert_task_metrics(d(), TaskMetricRow{id, "t", job, 1, 0, true, 1, std::nullopt}));
    conn().execute(
        insert_task_logs(d(), TaskLogRow{id, job, "t", "info", "m", std::nullopt, 1, std::nullopt}));
    conn().execute(
        insert_replay_history(d(), id, job, "r", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    Job archived;
    archived.id = job;
    archived.queue = "q";
    archived.task_name = "t";
    archived.status = JobStatus::Complete;
    conn().execute(insert_archived_jobs(d(), archived));
  }
  EXPECT_EQ(conn().execute(delete_job_errors_by_ids(d(), {"xj1"})), 1);
  // "nope" matches nothing, so only j2's error goes.
  EXPECT_EQ(conn().execute(delete_job_errors_by_job_ids(d(), {"j2", "nope"})), 1);
  EXPECT_EQ(conn().execute(delete_task_metrics_by_ids(d(), {"xj1", "xj2"})), 2);
  // An empty id list deletes nothing. On SQLite its text is WHERE (1=0).
  EXPECT_EQ(conn().execute(delete_task_metrics_by_job_ids(d(), {})), 0);
  EXPECT_EQ(conn().execute(delete_task_logs_by_ids(d(), {"xj3"})), 1);
  // j2's log and the log of j1, which shares id xj1, both go. Together with the earlier delete of
  // xj3, that empties the table.
  EXPECT_EQ(conn().execute(delete_task_logs_by_job_ids(d(), {"j1", "j2"})), 2);
  EXPECT_EQ(conn().execute(delete_replay_history_by_original_job_ids(d(), {"j1", "j3"})), 2);
  EXPECT_EQ(conn().execute(delete_archived_jobs_by_ids(d(), {"j1", "j2", "j3"})), 3);
  // What is left: errors xj3, metrics xj3, replay of j2, and no logs or archived jobs.
  EXPECT_EQ(rows("job_errors"), 1);
  EXPECT_EQ(rows("task_metrics"), 1);
  EXPECT_EQ(rows("task_logs"), 0);
  EXPECT_EQ(rows("replay_history"), 1);
  EXPECT_EQ(rows("archived_jobs"), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, HistoryDbTest,
                         ::testing::Values(sql::Dialect::Sqlite, sql::Dialect::Postgres), dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
