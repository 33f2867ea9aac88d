// The plans of the statements an enqueue, a unique or debounced enqueue, a
// dependency check, a job lookup and a cancel run, on a store of 200,000
// jobs: each must reach its rows through the index named here, never by
// walking the table or an index of something else (a lookup whose cost grows
// with the number of live jobs).
//
// The store is filled by one INSERT ... SELECT per table, then the plans are
// read twice: as a store that never ran ANALYZE sees them (SQLite keeps no
// statistics unless asked to, and a new store has none), and after ANALYZE.
// On PostgreSQL each statement is planned with its values (a custom plan)
// and, after ANALYZE, also as a generic plan, the form a prepared statement
// that the connection keeps may switch to after a few runs.
//
// Data: half the jobs have no namespace and half the namespace "tenant", so
// neither reading of a namespace narrows much by itself; every job holds a
// unique key; one in ten is running; half carry one of 1,000 debounce keys.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "plan_fixture.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/dependency_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_control_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::Statement;
using testing::PlanStoreTest;

constexpr int kJobs = 200000;

// One hot statement and how it must be served.
struct PlanCase {
  std::string name;
  Statement (*build)(Dialect);
  std::string table;
  std::string index;  // PostgreSQL name; SQLite names primary keys sqlite_autoindex_<table>_1
  // SQLite: the constraint list of the SEARCH line, e.g. "(id=?)". PostgreSQL:
  // texts the plan's index condition must hold.
  std::string sqlite_search;
  std::vector<std::string> pg_index_cond;
};

const NamespaceScope kTenant{std::string("tenant")};

const std::vector<PlanCase>& plan_cases() {
  static const std::vector<PlanCase> cases = {
      {"unique key, no namespace",
       [](Dialect d) { return select_jobs_live_by_unique_key(d, "key-1234", std::nullopt); },
       "jobs",
       "idx_jobs_unique_key",
       "(<expr>=? AND <expr>=? AND unique_key=?)",
       {"(namespace IS NULL) = ", "COALESCE(namespace, ''::text) =", "unique_key ="}},
      {"unique key, namespace",
       [](Dialect d) { return select_jobs_live_by_unique_key(d, "key-1235", kTenant); },
       "jobs",
       "idx_jobs_unique_key",
       "(<expr>=? AND <expr>=? AND unique_key=?)",
       {"(namespace IS NULL) = ", "COALESCE(namespace, ''::text) =", "unique_key ="}},
      {"debounce slot, no namespace",
       [](Dialect d) { return select_jobs_debounce_slot(d, "deb-7", std::nullopt); },
       "jobs",
       "idx_jobs_debounce_key",
       "(namespace=? AND debounce_key=?)",
       {"namespace IS NULL", "debounce_key ="}},
      {"debounce slot, namespace",
       [](Dialect d) { return select_jobs_debounce_slot(d, "deb-7", kTenant); },
       "jobs",
       "idx_jobs_debounce_key",
       "(namespace=? AND debounce_key=?)",
       {"namespace =", "debounce_key ="}},
      {"job by id",
       [](Dialect d) { return select_jobs_row_by_id(d, "job-77"); },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id ="}},
      {"dependency, share-locked",
       [](Dialect d) { return select_jobs_row_by_id_for_share(d, "job-78"); },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id ="}},
      {"jobs by ids (the tracker's read of a run's open jobs)",
       [](Dialect d) { return select_jobs_rows_by_ids(d, {"job-10", "job-20", "job-30"}); },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id = ANY"}},
      {"archived jobs by ids",
       [](Dialect d) { return select_archived_jobs_by_ids(d, {"old-10", "old-77"}); },
       "archived_jobs",
       "archived_jobs_pkey",
       "(id=?)",
       {"id = ANY"}},
      {"archived job by id",
       [](Dialect d) { return select_archived_jobs_by_id(d, "old-77"); },
       "archived_jobs",
       "archived_jobs_pkey",
       "(id=?)",
       {"id ="}},
      {"claims of debounce candidates",
       [](Dialect d) {
         return select_execution_claims_job_ids(d, {"job-10", "job-20", "job-31"});
       },
       "execution_claims",
       "execution_claims_pkey",
       "(job_id=?)",
       {"job_id ="}},
      {"unfinished dependencies",
       [](Dialect d) {
         return count_jobs_unfinished_among(d, {"job-3", "job-4"});
       },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id ="}},
      {"archived dependencies not complete",
       [](Dialect d) {
         return count_archived_jobs_among_not_complete(d, {"old-3", "old-4"});
       },
       "archived_jobs",
       "archived_jobs_pkey",
       "(id=?)",
       {"id ="}},
      {"dependencies of a job",
       [](Dialect d) { return select_job_dependencies_of_job(d, "job-10"); },
       "job_dependencies",
       "idx_job_deps_job_id",
       "(job_id=?)",
       {"job_id ="}},
      {"cancel: the pending job",
       [](Dialect d) { return select_jobs_pending_for_cancel(d, "job-77"); },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id ="}},
      {"cancel: the dependents",
       [](Dialect d) {
         return select_job_dependencies_into(d, {"job-9", "job-19"});
       },
       "job_dependencies",
       "idx_job_deps_depends_on",
       "(depends_on_job_id=?)",
       {"depends_on_job_id ="}},
      {"cancel: the dependents' rows",
       [](Dialect d) {
         return select_jobs_pending_among_for_cancel(d, {"job-10", "job-20"}, kTenant);
       },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id ="}},
      {"cancel: the job's row",
       [](Dialect d) { return delete_jobs_by_id(d, "job-77"); },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id ="}},
      {"cancel: the job's steps",
       [](Dialect d) { return delete_job_steps_by_job_id(d, "job-10"); },
       "job_steps",
       "idx_job_steps_job_id",
       "(job_id=?)",
       {"job_id ="}},
      {"cancel: the job's claim",
       [](Dialect d) { return delete_execution_claims_by_job_id(d, "job-10"); },
       "execution_claims",
       "execution_claims_pkey",
       "(job_id=?)",
       {"job_id ="}},
      {"cancel request",
       [](Dialect d) { return update_jobs_cancel_requested(d, "job-10", kTenant); },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id ="}},
      {"cancel flag",
       [](Dialect d) { return select_jobs_cancel_flag(d, "job-10"); },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id ="}},
      {"cancel requests of a worker's jobs",
       [](Dialect d) { return select_jobs_cancel_requested_among(d, {"job-10", "job-20", "job-30"}); },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id = ANY"}},
      {"debounce slide",
       [](Dialect d) { return update_jobs_due(d, "job-2", 99); },
       "jobs",
       "jobs_pkey",
       "(id=?)",
       {"id ="}},
  };
  return cases;
}

class HotStatementPlans : public PlanStoreTest {
 protected:
  // 200,000 jobs, 50,000 archived jobs, an edge for every fifth job, a claim
  // and a step for every running job.
  void fill() {
    const std::string numbers = PlanStoreTest::numbers(kJobs);
    const std::string blob = PlanStoreTest::blob();
    run(numbers +
        "INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
        "retry_count, max_retries, timeout_ms, unique_key, cancel_requested, namespace, has_deps, "
        "debounce_key) SELECT 'job-' || i, 'q' || (i % 4), 'task-' || (i % 16), " +
        blob +
        ", CASE WHEN i % 10 = 0 THEN 1 ELSE 0 END, 0, i, i, 0, 3, 300000, 'key-' || i, 0, "
        "CASE WHEN i % 2 = 0 THEN NULL ELSE 'tenant' END, i % 5 = 0, "
        "CASE WHEN i % 4 IN (1, 2) THEN 'deb-' || (i % 1000) END FROM n");
    run(numbers +
        "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, "
        "scheduled_at, completed_at, retry_count, max_retries, timeout_ms, cancel_requested) "
        "SELECT 'old-' || i, 'q0', 'task-0', " +
        blob +
        ", 2, 0, i, i, i, 0, 3, 300000, 0 FROM n "
        "WHERE i <= 50000");
    run(numbers +
        "INSERT INTO job_dependencies (id, job_id, depends_on_job_id) "
        "SELECT 'dep-' || i, 'job-' || i, 'job-' || (i - 1) FROM n WHERE i % 5 = 0");
    run(numbers +
        "INSERT INTO execution_claims (job_id, worker_id, claimed_at) "
        "SELECT 'job-' || i, 'worker', i FROM n WHERE i % 10 = 0");
    run(numbers +
        "INSERT INTO job_steps (id, job_id, step_key, seq, created_at) "
        "SELECT 'step-' || i, 'job-' || i, 'fetch', 0, i FROM n WHERE i % 10 = 0");
  }

  void analyze() {
    if (pg()) {
      run("ANALYZE jobs, archived_jobs, job_dependencies, execution_claims, job_steps");
    } else {
      run("ANALYZE");
    }
  }

  void expect_sqlite_plan(const PlanCase& c) {
    const std::vector<std::string> plan = sqlite_plan(c.build(d()));
    const std::string index = c.index == c.table + "_pkey" ? "sqlite_autoindex_" + c.table + "_1" : c.index;
    const std::string search = fmt::format("INDEX {} {}", index, c.sqlite_search);
    bool found = false;
    for (const std::string& line : plan) {
      EXPECT_NE(line.rfind("SCAN ", 0), 0u) << line;
      if (line.rfind("SEARCH " + c.table + " USING ", 0) == 0 && line.find(search) != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << "expected SEARCH " << c.table << " USING " << search << " in\n"
                       << fmt::format("{}", fmt::join(plan, "\n"));
  }

  void expect_pg_plan(const PlanCase& c, bool generic) {
    const std::vector<std::string> plan = pg_plan(c.build(d()), generic);
    const std::string joined = fmt::format("{}", fmt::join(plan, "\n"));
    SCOPED_TRACE(generic ? "generic plan" : "custom plan");
    EXPECT_EQ(joined.find("Seq Scan"), std::string::npos) << joined;
    const bool uses_index =
        joined.find("Index Scan using " + c.index + " on " + c.table) != std::string::npos ||
        joined.find("Index Only Scan using " + c.index + " on " + c.table) != std::string::npos ||
        joined.find("Bitmap Index Scan on " + c.index) != std::string::npos;
    EXPECT_TRUE(uses_index) << "expected index " << c.index << " in\n" << joined;
    std::string conds;
    for (const std::string& line : plan) {
      if (line.find("Index Cond: ") != std::string::npos) conds += line;
    }
    for (const std::string& part : c.pg_index_cond) {
      EXPECT_NE(conds.find(part), std::string::npos) << "index condition lacks " << part << " in\n" << joined;
    }
  }

  // Generic plans are checked with statistics only: PostgreSQL keeps them
  // by itself (autovacuum analyzes jobs after 2% of it changed), and a
  // generic plan made without any guesses every selectivity.
  void expect_plans(const std::string& phase, bool generic_too) {
    for (const PlanCase& c : plan_cases()) {
      SCOPED_TRACE(phase + ": " + c.name);
      if (pg()) {
        expect_pg_plan(c, false);
        if (generic_too) expect_pg_plan(c, true);
      } else {
        expect_sqlite_plan(c);
      }
    }
  }
};

TEST_P(HotStatementPlans, EveryHotStatementSeeksItsIndexOnALargeStore) {
  fill();
  expect_plans("without statistics", false);
  analyze();
  expect_plans("after ANALYZE", true);
}

INSTANTIATE_TEST_SUITE_P(Stores, HotStatementPlans, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         testing::dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
