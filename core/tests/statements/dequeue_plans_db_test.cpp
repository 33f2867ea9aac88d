// The plan of the dequeue scan on a store where one batch gave 100,000
// Pending jobs one due instant and as many jobs have left Pending: in both
// orders, with and without a namespace, the scan must walk the index of its
// order and stop after its LIMIT (no sort of any kind, no temporary B-tree,
// no table scan), since every job sharing the first due instant would
// otherwise be read and sorted on every dequeue. The two reads that go on
// past a window seek the same index at the candidate they go on after.
//
// The plans are read as a store that never ran ANALYZE sees them (a store
// filled since its last ANALYZE, which is where a large batch leaves it),
// then after ANALYZE; on PostgreSQL each is read both as a custom plan and as
// the generic plan that the connection's prepared statement may switch to.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "plan_fixture.h"
#include "storage/ops/dispatch.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using testing::PlanStoreTest;

constexpr int kJobs = 200000;
constexpr int64_t kDueInstant = 1000;
constexpr int64_t kNow = 2000;

struct DequeueCase {
  const char* name;
  bool newest_first;
  NamespaceScope scope;
};

const DequeueCase kCases[] = {
    {"oldest first, no namespace", false, std::nullopt},
    {"oldest first, namespace", false, std::string("tenant")},
    {"newest first, no namespace", true, std::nullopt},
    {"newest first, namespace", true, std::string("tenant")},
};

class DequeuePlans : public PlanStoreTest {
 protected:
  // Queue "q" holds nine in ten jobs, "other" the rest. Half the jobs are
  // Pending, a quarter Running, a quarter Cancelled; every one is due at
  // kDueInstant except one in fifty, due after kNow; three priorities; half
  // the jobs carry the namespace "tenant".
  void fill() {
    run(numbers(kJobs) +
        "INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
        "retry_count, max_retries, timeout_ms, cancel_requested, namespace, has_deps) SELECT 'job-' || i, "
        "CASE WHEN i % 10 = 0 THEN 'other' ELSE 'q' END, 'task', " +
        blob() + ", CASE i % 4 WHEN 2 THEN 1 WHEN 3 THEN 5 ELSE 0 END, i % 3, 1, " +
        fmt::format("CASE WHEN i % 50 = 7 THEN {} ELSE {} END", kNow + 1000, kDueInstant) +
        ", 0, 3, 300000, 0, CASE WHEN i % 8 < 4 THEN NULL ELSE 'tenant' END, " + (pg() ? "FALSE" : "0") +
        " FROM n");
  }

  void analyze() { run(pg() ? "ANALYZE jobs" : "ANALYZE"); }

  static sql::Statement dequeue(Dialect d, const DequeueCase& c) {
    return select_jobs_dequeue(d, "q", kNow, c.scope, c.newest_first, kDequeueWindow);
  }

  // The three reads past the window, after a candidate in the middle of the
  // queue: each must seek its range of an index of the dequeue's order.
  // PostgreSQL may take either index for the reads within one priority
  // (read backwards: with the priority fixed, both give its order); SQLite
  // is told the order's own.
  static std::vector<sql::Statement> reads_past(Dialect d, const DequeueCase& c) {
    const DequeuePlace after{1, kDueInstant, "job-100001"};
    std::vector<sql::Statement> reads;
    for (const DequeueRange range :
         {DequeueRange::SameDueTime, DequeueRange::LaterDueTime, DequeueRange::LowerPriority}) {
      reads.push_back(select_jobs_dequeue_after(d, "q", kNow, c.scope, c.newest_first, after, range, kDequeueWindow));
    }
    return reads;
  }

  static std::string index_of(const DequeueCase& c) {
    return c.newest_first ? "idx_jobs_dequeue_newest_first" : "idx_jobs_dequeue_oldest_first";
  }

  void expect_sqlite_plan(const DequeueCase& c) {
    const std::vector<std::string> plan = sqlite_plan(dequeue(d(), c));
    const std::string joined = fmt::format("{}", fmt::join(plan, "\n"));
    // One line: the search of the order's index on its two equalities.
    EXPECT_EQ(plan,
              std::vector<std::string>{"SEARCH jobs USING INDEX " + index_of(c) + " (queue=? AND status=?)"})
        << joined;
    const std::vector<sql::Statement> past = reads_past(d(), c);
    for (size_t k = 0; k < past.size(); ++k) {
      const std::vector<std::string> lines = sqlite_plan(past[k]);
      const std::string text = fmt::format("{}", fmt::join(lines, "\n"));
      ASSERT_EQ(lines.size(), 1U) << "read " << k << ": " << text;
      EXPECT_TRUE(lines[0].starts_with("SEARCH jobs USING INDEX " + index_of(c) + " ")) << text;
      EXPECT_NE(lines[0].find("(queue=? AND status=? AND priority"), std::string::npos) << text;
    }
  }

  void expect_pg_plan(const DequeueCase& c, bool generic) {
    SCOPED_TRACE(generic ? "generic plan" : "custom plan");
    std::vector<sql::Statement> statements = reads_past(d(), c);
    statements.insert(statements.begin(), dequeue(d(), c));
    for (size_t k = 0; k < statements.size(); ++k) {
      const std::vector<std::string> plan = pg_plan(statements[k], generic);
      const std::string joined = fmt::format("{}", fmt::join(plan, "\n"));
      // "Sort" also finds "Incremental Sort".
      for (const char* refused : {"Sort", "Seq Scan", "Bitmap"}) {
        EXPECT_EQ(joined.find(refused), std::string::npos) << refused << " in\n" << joined;
      }
      if (k == 1 || k == 2) {
        EXPECT_NE(joined.find("using idx_jobs_dequeue_"), std::string::npos) << joined;
      } else {
        EXPECT_NE(joined.find("Index Scan using " + index_of(c) + " on jobs"), std::string::npos) << joined;
      }
    }
  }

  void expect_plans(const std::string& phase) {
    for (const DequeueCase& c : kCases) {
      SCOPED_TRACE(phase + ": " + c.name);
      if (pg()) {
        expect_pg_plan(c, false);
        expect_pg_plan(c, true);
      } else {
        expect_sqlite_plan(c);
      }
    }
  }
};

TEST_P(DequeuePlans, TheScanWalksItsOrdersIndexWithoutSorting) {
  fill();
  expect_plans("without statistics");
  analyze();
  expect_plans("after ANALYZE");
}

INSTANTIATE_TEST_SUITE_P(Stores, DequeuePlans, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         testing::dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
