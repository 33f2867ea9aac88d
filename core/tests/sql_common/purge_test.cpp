// The batch frame of the SQL stores' purges: a sweep runs batches of 500
// until a short one or its cap, a failing batch keeps what earlier batches
// deleted, and (PostgreSQL) the edges of archived jobs go in chunks of ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "ops/purge_fixture.h"
#include "storage/sql_common/purge.h"
#include "support/captured_log.h"
#include "support/sql_only.h"

namespace tarvel {
namespace {

using ::tarvel::testing::StoreKind;
using Ids = std::vector<std::string>;

class PurgeSql : public ::tarvel::testing::SqlOnly<::tarvel::testing::PurgeTest> {
 public:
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
    Ids out = load<std::string>("SELECT id FROM " + table);
    std::sort(out.begin(), out.end());
    return out;
  }
};

class PurgeSqlPg : public PurgeSql {};

// 1000 rows: 500, 500, then an empty batch ends the sweep; 100500 rows: 200
// full batches, the cap warning, and the next call takes the rest.
TEST_P(PurgeSql, SweepRunsFullBatchesUntilAShortOneOrTheCap) {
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
  const uint64_t first = storage_purge_task_logs(storage(), 2);
  const uint64_t second = storage_purge_task_logs(storage(), 2);
  set_log_sink(nullptr);
  EXPECT_EQ(first, 100000u);
  EXPECT_EQ(second, 500u);
  EXPECT_EQ(log->leveled_lines(),
            std::vector<std::string>{"2 tarvel_core::storage::sql_common::purge purge sweep stopped at the "
                                     "200-batch cap after 100000 rows; the backlog resumes next tick"});
}

// A delete that fails in the third batch: the error reaches the caller, the
// first two batches stay deleted, the third is rolled back.
TEST_P(PurgeSql, AFailingBatchKeepsWhatEarlierBatchesDeleted) {
  for (int i = 0; i < 1000; ++i) dead("d" + std::to_string(1000 + i), 10 + i);
  dead("poison", 5000);  // the newest row: found after the first 1000
  if (pg()) {
    exec(
        "CREATE FUNCTION refuse_poison() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'poison row'; END $$ "
        "LANGUAGE plpgsql");
    exec(
        "CREATE TRIGGER poison BEFORE DELETE ON dead_letter FOR EACH ROW WHEN (OLD.id = 'poison') EXECUTE "
        "FUNCTION refuse_poison()");
  } else {
    exec(
        "CREATE TRIGGER poison BEFORE DELETE ON dead_letter WHEN OLD.id = 'poison' BEGIN SELECT "
        "RAISE(ABORT, 'poison row'); END");
  }
  try {
    storage_purge_dead(storage(), 6000);
    ADD_FAILURE() << "the sweep succeeded";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Storage);
    EXPECT_NE(std::string(e.what()).find("poison row"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ids("dead_letter"), Ids{"poison"});
}

// The explicit purge and the window sweep of 500 archived jobs, each with an
// edge on either end: every DELETE of edges takes one chunk of at most 450
// ids, so two per job removes 900 rows and then 100 (counted, statement by
// statement, by a trigger).
TEST_P(PurgeSqlPg, ArchivedJobEdgesGoInChunksOfIds) {
  exec("CREATE TABLE edge_deletes (n serial, removed bigint)");
  exec(
      "CREATE FUNCTION count_edge_deletes() RETURNS trigger AS $$ BEGIN INSERT INTO "
      "edge_deletes (removed) SELECT COUNT(*) FROM gone; RETURN NULL; END $$ LANGUAGE plpgsql");
  exec(
      "CREATE TRIGGER edge_deletes AFTER DELETE ON job_dependencies REFERENCING OLD TABLE AS "
      "gone FOR EACH STATEMENT EXECUTE FUNCTION count_edge_deletes()");
  for (const bool explicit_purge : {true, false}) {
    SCOPED_TRACE(explicit_purge ? "explicit purge" : "window sweep");
    exec("DELETE FROM edge_deletes");
    for (int i = 0; i < 500; ++i) {
      const std::string id = "a" + std::to_string(i);
      archived(id, JobStatus::Complete, 10);
      probe().put_dependency(id, "kept");
      probe().put_dependency("kept", id);
    }
    EXPECT_EQ(explicit_purge ? storage_purge_completed(storage(), 500)
                             : storage_purge_completed_with_ttl(storage(), 500, 0),
              500u);
    EXPECT_EQ(load<int64_t>("SELECT removed FROM edge_deletes ORDER BY n"), (std::vector<int64_t>{900, 100}));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PurgeSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);
INSTANTIATE_TEST_SUITE_P(Stores, PurgeSqlPg, ::testing::Values(StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
