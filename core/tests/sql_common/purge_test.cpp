// The batched purges and the retention counts on both SQL stores: which rows
// each batch kind takes (every comparison strict, the own time-to-live
// without overflow), the batch and cap rules of a sweep, a failing batch
// that keeps what earlier batches deleted, the history an archived job takes
// along, and counts that equal what the steps then delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "sql_common/sql_ops_fixture.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/enqueue.h"
#include "storage/sql_common/purge.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/dead_letter_statements.h"
#include "support/captured_log.h"

namespace tarvel {
namespace {

using OpsTest = ::tarvel::testing::SqlOpsTest;
using testing::StoreKind;
using Ids = std::vector<std::string>;

constexpr int64_t kMax = INT64_MAX;

class Purge : public OpsTest {
 public:
  void dead(const std::string& id, int64_t failed_at, std::optional<int64_t> ttl = std::nullopt) const {
    DeadJobEntry e;
    e.id = id;
    e.original_job_id = id;
    e.queue = "q";
    e.task_name = "t";
    e.payload = Bytes{1};
    e.failed_at = failed_at;
    e.result_ttl_ms = ttl;
    PooledConnection conn = store().checkout();
    conn->execute(statements::insert_dead_letter(dialect(), e, std::nullopt));
  }

  void archived(const std::string& id, JobStatus status, std::optional<int64_t> completed_at,
                std::optional<int64_t> ttl = std::nullopt) const {
    Job j;
    j.id = id;
    j.queue = "q";
    j.task_name = "t";
    j.payload = Bytes{1};
    j.status = status;
    j.completed_at = completed_at;
    j.result_ttl_ms = ttl;
    PooledConnection conn = store().checkout();
    conn->execute(statements::insert_archived_jobs(dialect(), j));
  }

  // An error row, a log line and a metric of `job_id`, each stamped `at`.
  void history(const std::string& id, const std::string& job_id, int64_t at) const {
    const std::string v = quoted(id) + ", " + quoted(job_id);
    const std::string t = std::to_string(at);
    exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES (" + v + ", 1, 'e', " + t +
         ")");
    exec("INSERT INTO task_logs (id, job_id, task_name, message, logged_at) VALUES (" + v + ", 't', 'm', " +
         t + ")");
    exec("INSERT INTO task_metrics (id, job_id, task_name, wall_time_ns, recorded_at) VALUES (" + v +
         ", 't', 1, " + t + ")");
  }

  // `n` task log lines stamped 1, written by the database itself.
  void many_logs(int64_t n) const {
    const std::string count = std::to_string(n);
    const std::string rows =
        pg() ? "SELECT i FROM generate_series(1, " + count + ") AS s(i)"
             : "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + count +
                   ") SELECT i FROM s";
    const std::string id = pg() ? "'log-' || i::text" : "'log-' || i";
    exec("INSERT INTO task_logs (id, job_id, task_name, message, logged_at) SELECT " + id +
         ", 'j', 't', 'm', 1 FROM (" + rows + ") AS r");
  }

  Ids ids(const std::string& table) const {
    PooledConnection conn = store().checkout();
    Ids out = conn->load<std::string>(sql::raw("SELECT id FROM " + table, {}, false));
    std::sort(out.begin(), out.end());
    return out;
  }

  void clear() const {
    for (const char* t : {"dead_letter", "archived_jobs", "job_errors", "task_logs", "task_metrics",
                          "job_dependencies", "replay_history"}) {
      exec(std::string("DELETE FROM ") + t);
    }
  }
};

// Each kind against rows on both sides of its instant. The ids left say which
// rows a kind must never take: "keep*" stays, "go*" goes.
TEST_P(Purge, EachKindTakesOnlyItsRowsStrictlyBeforeItsInstant) {
  // Dead letters: the window and the explicit purge at cutoff 500, the own
  // TTL at now 1000.
  auto dead_rows = +[](const Purge* t) {
    t->dead("go-old", 499);
    t->dead("keep-at-cutoff", 500);
    t->dead("ttl-old-long", 10, 1'000'000);      // only the explicit purge takes it
    t->dead("ttl-expired", 400, 599);            // 999 < 1000
    t->dead("ttl-at-now", 400, 600);             // 1000 stays
    t->dead("ttl-huge", 0, kMax);                // neither fails nor goes
  };
  auto archived_rows = +[](const Purge* t) {
    t->archived("go-old", JobStatus::Complete, 499);
    t->archived("keep-at-cutoff", JobStatus::Complete, 500);
    t->archived("dead-old", JobStatus::Dead, 10);
    t->archived("cancelled-old", JobStatus::Cancelled, 10);
    t->archived("no-completed-at", JobStatus::Complete, std::nullopt, 0);  // matches no rule
    t->archived("no-completed-at-no-ttl", JobStatus::Complete, std::nullopt);
    t->archived("ttl-old-long", JobStatus::Complete, 10, 1'000'000);
    t->archived("ttl-expired", JobStatus::Complete, 400, 599);
    t->archived("ttl-at-now", JobStatus::Complete, 400, 600);
    t->archived("ttl-huge", JobStatus::Complete, 0, kMax);
  };
  struct Run {
    PurgeKind kind;
    int64_t instant;
    const char* table;
    void (*fill)(const Purge*);
    Ids left;
  };
  const Run runs[] = {
      {PurgeKind::Dead, 500, "dead_letter", dead_rows, {"keep-at-cutoff"}},
      {PurgeKind::DeadWindow, 500, "dead_letter", dead_rows,
       {"keep-at-cutoff", "ttl-at-now", "ttl-expired", "ttl-huge", "ttl-old-long"}},
      {PurgeKind::DeadOwnTtl, 1000, "dead_letter", dead_rows,
       {"go-old", "keep-at-cutoff", "ttl-at-now", "ttl-huge", "ttl-old-long"}},
      {PurgeKind::Completed, 500, "archived_jobs", archived_rows,
       {"cancelled-old", "dead-old", "keep-at-cutoff", "no-completed-at", "no-completed-at-no-ttl"}},
      {PurgeKind::CompletedWindow, 500, "archived_jobs", archived_rows,
       {"keep-at-cutoff", "no-completed-at", "no-completed-at-no-ttl", "ttl-at-now", "ttl-expired", "ttl-huge",
        "ttl-old-long"}},
      {PurgeKind::CompletedOwnTtl, 1000, "archived_jobs", archived_rows,
       {"cancelled-old", "dead-old", "go-old", "keep-at-cutoff", "no-completed-at", "no-completed-at-no-ttl",
        "ttl-at-now", "ttl-huge", "ttl-old-long"}},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(std::string(r.table) + " kind " + std::to_string(static_cast<int>(r.kind)));
    clear();
    r.fill(this);
    const size_t before = ids(r.table).size();
    EXPECT_EQ(sql_purge_sweep(store(), r.kind, r.instant), before - r.left.size());
    EXPECT_EQ(ids(r.table), r.left);
  }

  // The history tables by their window alone.
  clear();
  history("go", "j", 499);
  history("keep", "j", 500);
  EXPECT_EQ(sql_purge_job_errors(store(), 500), 1u);
  EXPECT_EQ(sql_purge_metrics(store(), 500), 1u);
  EXPECT_EQ(sql_purge_task_logs(store(), 500), 1u);
  for (const char* t : {"job_errors", "task_logs", "task_metrics"}) EXPECT_EQ(ids(t), Ids{"keep"}) << t;
}

// The explicit purge of complete archived jobs takes their errors, logs,
// metrics, replays and every edge naming them (500 ids: cascade chunks of
// 450 and 50); the time-to-live sweeps take the edges and replays but leave
// the history to its own windows.
TEST_P(Purge, ArchivedJobsTakeTheirEdgesAndOnlyTheExplicitPurgeTheirHistory) {
  for (const PurgeKind kind : {PurgeKind::Completed, PurgeKind::CompletedWindow}) {
    SCOPED_TRACE(static_cast<int>(kind));
    clear();
    PooledConnection conn = store().checkout();
    sql::with_transaction(*conn, write_tx(store()), [&] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = "a" + std::to_string(i);
        Job j;
        j.id = id;
        j.queue = "q";
        j.task_name = "t";
        j.payload = Bytes{1};
        j.status = JobStatus::Complete;
        j.completed_at = 10;
        conn->execute(statements::insert_archived_jobs(dialect(), j));
        for (const std::string& sql :
             {"INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES (" + quoted(id + "-in") +
                  ", " + quoted(id) + ", 'kept')",
              "INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES (" + quoted(id + "-out") +
                  ", 'kept', " + quoted(id) + ")",
              "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at) VALUES (" +
                  quoted(id) + ", " + quoted(id) + ", 'r', 1)"}) {
          conn->execute(sql::raw(sql, {}, false));
        }
      }
    });
    for (int i = 0; i < 500; ++i) history("h" + std::to_string(i), "a" + std::to_string(i), 10);
    history("other", "kept", 10);
    exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('own', 'kept', 'x')");
    if (pg()) {
      // The rows each edge DELETE removed, statement by statement: two edges
      // per job, so a chunk of 450 ids removes 900.
      exec("CREATE TABLE IF NOT EXISTS edge_deletes (n serial, removed bigint)");
      exec("DELETE FROM edge_deletes");
      exec("CREATE OR REPLACE FUNCTION count_edge_deletes() RETURNS trigger AS $$ BEGIN INSERT INTO "
           "edge_deletes (removed) SELECT COUNT(*) FROM gone; RETURN NULL; END $$ LANGUAGE plpgsql");
      exec("CREATE OR REPLACE TRIGGER edge_deletes AFTER DELETE ON job_dependencies REFERENCING OLD TABLE AS "
           "gone FOR EACH STATEMENT EXECUTE FUNCTION count_edge_deletes()");
    }

    EXPECT_EQ(sql_purge_sweep(store(), kind, 500), 500u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs"), 0);
    EXPECT_EQ(ids("job_dependencies"), Ids{"own"});
    if (pg()) {
      PooledConnection check = store().checkout();
      EXPECT_EQ(check->load<int64_t>(sql::raw("SELECT removed FROM edge_deletes ORDER BY n", {}, false)),
                (std::vector<int64_t>{900, 100}));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM replay_history"), 0);
    const int64_t history_left = kind == PurgeKind::Completed ? 1 : 501;
    for (const char* t : {"job_errors", "task_logs", "task_metrics"}) {
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), history_left) << t;
    }
  }
}

// 1000 rows: 500, 500, then an empty batch ends the sweep; 100500 rows: 200
// full batches, the cap warning, and the next call takes the rest.
TEST_P(Purge, SweepRunsFullBatchesUntilAShortOneOrTheCap) {
  many_logs(1000);
  std::vector<uint64_t> batches;
  const auto counted = [&](int64_t at) {
    batches.push_back(sql_purge_batch(store(), PurgeKind::TaskLogs, at));
    return batches.back();
  };
  EXPECT_EQ(purge_sweep(counted, 2), 1000u);
  EXPECT_EQ(batches, (std::vector<uint64_t>{500, 500, 0}));

  many_logs(100500);
  auto log = std::make_shared<testing::CapturedLog>();
  set_log_sink(log);
  const uint64_t first = sql_purge_task_logs(store(), 2);
  const uint64_t second = sql_purge_task_logs(store(), 2);
  set_log_sink(nullptr);
  EXPECT_EQ(first, 100000u);
  EXPECT_EQ(second, 500u);
  EXPECT_EQ(log->leveled_lines(),
            std::vector<std::string>{"2 tarvel_core::storage::sql_common::purge purge sweep stopped at the "
                                     "200-batch cap after 100000 rows; the backlog resumes next tick"});
}

// A delete that fails in the third batch: the error reaches the caller, the
// first two batches stay deleted, the third is rolled back.
TEST_P(Purge, AFailingBatchKeepsWhatEarlierBatchesDeleted) {
  for (int i = 0; i < 1000; ++i) dead("d" + std::to_string(1000 + i), 10 + i);
  dead("poison", 5000);  // the newest row: found after the first 1000
  if (pg()) {
    exec("CREATE FUNCTION refuse_poison() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'poison row'; END $$ "
         "LANGUAGE plpgsql");
    exec("CREATE TRIGGER poison BEFORE DELETE ON dead_letter FOR EACH ROW WHEN (OLD.id = 'poison') EXECUTE "
         "FUNCTION refuse_poison()");
  } else {
    exec("CREATE TRIGGER poison BEFORE DELETE ON dead_letter WHEN OLD.id = 'poison' BEGIN SELECT "
         "RAISE(ABORT, 'poison row'); END");
  }
  try {
    sql_purge_dead(store(), 6000);
    ADD_FAILURE() << "the sweep succeeded";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Storage);
    EXPECT_NE(std::string(e.what()).find("poison row"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ids("dead_letter"), Ids{"poison"});
}

// The preview counts exactly what the retention steps then delete, with
// every window on and with every window off (the own time-to-live rows
// still count).
TEST_P(Purge, RetentionCountsEqualWhatTheStepsDelete) {
  const int64_t now = 100'000;
  const auto fill = [&] {
    clear();
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      dead("dw" + n, 40'000 + i);
      dead("dt" + n, 10, 50'000 + i);  // expires at 50010 + i
      archived("aw" + n, JobStatus::Dead, 40'000 + i);
      archived("at" + n, JobStatus::Complete, 10, 50'000 + i);
      history("h" + n, "j", 40'000 + i);
    }
    dead("dkeep", 60'000);
    archived("akeep", JobStatus::Complete, 60'000);
    history("hkeep", "j", 60'000);
  };
  const RetentionCutoffs on{50'000, 50'001, 40'001, 40'002, 50'000};
  const RetentionCutoffs off{};
  for (const RetentionCutoffs& cutoffs : {on, off}) {
    fill();
    const RetentionCounts counts = sql_retention_counts(store(), cutoffs, now);
    RetentionCounts deleted;
    deleted.archived_jobs = sql_purge_completed_with_ttl(store(), cutoffs.archived_jobs, now);
    deleted.dead_letter = sql_purge_dead_with_ttl(store(), cutoffs.dead_letter, now);
    if (cutoffs.task_logs) deleted.task_logs = sql_purge_task_logs(store(), *cutoffs.task_logs);
    if (cutoffs.task_metrics) deleted.task_metrics = sql_purge_metrics(store(), *cutoffs.task_metrics);
    if (cutoffs.job_errors) deleted.job_errors = sql_purge_job_errors(store(), *cutoffs.job_errors);
    EXPECT_EQ(counts, deleted);
    if (cutoffs == on) {
      EXPECT_EQ(counts, (RetentionCounts{6, 6, 1, 2, 3}));
    } else {
      EXPECT_EQ(counts, (RetentionCounts{3, 3, 0, 0, 0}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Purge, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
