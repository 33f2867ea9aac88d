// A statement the connection keeps prepared may run under the server's
// generic plan after a few runs, a plan made with what the server knew of
// the tables at that moment and kept until their statistics change. Made
// while the jobs table was known empty (vacuumed empty, as a worker's first
// maintenance pass leaves it), the dequeue scan's plan reads and sorts the
// whole table and a lookup by id reads it whole: once thousands of jobs
// arrive, every run pays for all of them. The connection notices its round
// trips turning slow and prepares its statements again, so that the server
// plans them on the table as it is now.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/ops/dispatch.h"
#include "storage/sql/pg_connection.h"
#include "storage/statements/jobs_statements.h"
#include "support/test_support.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::Statement;

constexpr int kJobs = 5000;

// A bind of the statements here as a literal, for EXECUTE's arguments.
std::string literal(const sql::SqlValue& v) {
  switch (v.type()) {
    case sql::SqlType::Text:
      return "'" + v.as_text() + "'";  // ids and queue names without quotes
    case sql::SqlType::Int32:
      return std::to_string(v.as_int32());
    case sql::SqlType::Int64:
      return std::to_string(v.as_int64());
    case sql::SqlType::TextArray: {
      std::string out = "ARRAY[";
      for (const std::string& e : v.as_text_array()) out += (out.size() > 6 ? ",'" : "'") + e + "'";
      return out + "]::text[]";
    }
    default:
      ADD_FAILURE() << "no literal for " << sql::sql_type_name(v.type());
      return "NULL";
  }
}
constexpr int64_t kNow = 2000;

// The store lives in a database of its own: a schema made or dropped in a
// database, as every other test does on the shared server, has each session
// of that database drop its plans, which would end a stale plan before the
// connection could notice it.
class StalePlans : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEL_REQUIRE_PG(url);
    database_ = testing::unique_name("stale_plans");
    admin_ = sql::PgConnection::connect(url);
    admin_->execute(sql::raw(fmt::format("CREATE DATABASE \"{}\"", database_), {}, false));
    // The URL with its database (the path's last part) replaced.
    const size_t query = std::min(url.find('?'), url.size());
    const size_t slash = url.rfind('/', query);
    ASSERT_NE(slash, std::string::npos) << url;
    store_ = open_pg_storage({url.substr(0, slash + 1) + database_ + url.substr(query), "stale", 2, true});
    conn_.emplace(store_->sql().checkout());
  }

  void TearDown() override {
    conn_.reset();
    store_.reset();
    if (admin_) {
      try {
        admin_->execute(sql::raw(fmt::format("DROP DATABASE \"{}\" WITH (FORCE)", database_), {}, false));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "dropping database " << database_ << ": " << e.what();
      }
    }
  }

  sql::SqlConnection& conn() { return conn_->get(); }
  sql::PgConnection& pg_conn() { return dynamic_cast<sql::PgConnection&>(conn()); }
  void run(const std::string& text) { conn().execute(sql::raw(text, {}, false)); }

  void run_statement(const Statement& s) {
    auto ignore = [](const sql::RowView&) {};
    conn().query(s, ignore);
  }

  // The name this connection prepared the statement under, if it did.
  std::optional<std::string> prepared_name(const Statement& s) {
    return conn().first<std::string>(
        sql::raw("SELECT name FROM pg_prepared_statements WHERE statement = $1", {sql::SqlValue::text(s.text)},
                 false));
  }

  std::vector<std::string> prepared_names() {
    return conn().load<std::string>(sql::raw("SELECT name FROM pg_prepared_statements", {}, false));
  }

  // The generic plan of the statement as prepared on this connection: the
  // one kept, or one made now when none is.
  std::string generic_plan(const Statement& s) {
    const std::optional<std::string> name = prepared_name(s);
    if (!name) {
      ADD_FAILURE() << "not prepared: " << s.text;
      return {};
    }
    std::string args;
    for (const sql::SqlValue& v : s.binds) args += (args.empty() ? "" : ", ") + literal(v);
    run("SET plan_cache_mode = force_generic_plan");
    std::string plan;
    for (const std::string& line :
         conn().load<std::string>(sql::raw(fmt::format("EXPLAIN EXECUTE {} ({})", *name, args), {}, false))) {
      plan += line + "\n";
    }
    run("RESET plan_cache_mode");
    return plan;
  }

  // kJobs Pending jobs "job-1" onwards, the first `running` of them Running.
  void fill(int running = 0) {
    run(fmt::format(
        "INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
        "retry_count, max_retries, timeout_ms, cancel_requested, has_deps) SELECT 'job-' || i, 'q', 'task', "
        "'\\x00'::bytea, CASE WHEN i <= {} THEN 1 ELSE 0 END, i % 3, 1, 1000, 0, 3, 300000, 0, FALSE "
        "FROM generate_series(1, {}) AS i",
        running, kJobs));
  }

 private:
  std::string database_;
  std::unique_ptr<sql::PgConnection> admin_;
  std::optional<Storage> store_;
  std::optional<PooledConnection> conn_;
};

TEST_F(StalePlans, PlansMadeOnTheEmptyTableAreMadeAgainOnceItFills) {
  const Statement dequeue =
      select_jobs_dequeue(Dialect::Postgres, "q", kNow, std::nullopt, false, 1 + kDequeueFirstReadSpare);
  const Statement by_id = select_jobs_row_by_id(Dialect::Postgres, "job-17");
  run("ALTER TABLE jobs SET (autovacuum_enabled = false)");
  // The server also drops a session's plans when catalog changes elsewhere
  // on it outrun the session (other tests migrating schemas, even in other
  // databases): a stale plan ended so shows nothing, and the case is made
  // again. (The connection's side alone is shown in sql_tests.)
  std::optional<std::string> first_dequeue_name;
  std::optional<std::string> first_by_id_name;
  bool shown = false;
  int made = 0;  // attempts that found both plans stale
  for (int attempt = 0; attempt < 8 && !shown; ++attempt) {
    run("DELETE FROM jobs");
    // VACUUM refuses to share its round trip: the checkout's statements first.
    run("SELECT 1");
    run("VACUUM jobs");
    for (int i = 0; i < 10; ++i) {
      run_statement(dequeue);
      run_statement(by_id);
    }
    fill();
    first_dequeue_name = prepared_name(dequeue);
    first_by_id_name = prepared_name(by_id);
    ASSERT_TRUE(first_dequeue_name && first_by_id_name);
    // The fault: the kept plans read the whole table, and the scan sorts it.
    if (generic_plan(dequeue).find("Sort") == std::string::npos ||
        generic_plan(by_id).find("Seq Scan on jobs") == std::string::npos) {
      continue;
    }
    ++made;
    const uint64_t before = pg_conn().replans();
    for (int i = 0; i < 40 && pg_conn().replans() == before; ++i) run_statement(dequeue);
    shown = pg_conn().replans() == before + 1;
  }
  if (!shown) {
    // A case made and not noticed is the fault itself. Otherwise every
    // attempt met plans the server had already ended (or one of the two
    // made fresh): nothing stale was left to show, and the plans made since
    // are the server's business. The connection's side is shown in
    // sql_tests either way.
    ASSERT_EQ(made, 0) << "stale plans were not prepared again";
    std::cerr << "no attempt found both plans stale: the server ended them itself\n";
    return;
  }
  // Past the server's custom plans, to its generic one.
  for (int i = 0; i < 10; ++i) {
    run_statement(dequeue);
    run_statement(by_id);
  }
  const std::string dequeue_plan = generic_plan(dequeue);
  for (const char* refused : {"Sort", "Seq Scan", "Bitmap"}) {
    EXPECT_EQ(dequeue_plan.find(refused), std::string::npos) << refused << " in\n" << dequeue_plan;
  }
  EXPECT_NE(dequeue_plan.find("Index Scan using idx_jobs_dequeue_oldest_first on jobs"), std::string::npos)
      << dequeue_plan;
  const std::string by_id_plan = generic_plan(by_id);
  EXPECT_EQ(by_id_plan.find("Seq Scan"), std::string::npos) << by_id_plan;
  EXPECT_NE(by_id_plan.find("jobs_pkey"), std::string::npos) << by_id_plan;
  // Both under new names, the old ones deallocated.
  const std::vector<std::string> names = prepared_names();
  EXPECT_NE(prepared_name(dequeue), first_dequeue_name);
  EXPECT_NE(prepared_name(by_id), first_by_id_name);
  EXPECT_EQ(std::count(names.begin(), names.end(), *first_dequeue_name), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), *first_by_id_name), 0);
}

// The reads of a list of jobs by id (a batch's completion checks, the
// orphaned claims' jobs, cancel checks) on a full table the server has
// statistics of: the generic plan cannot know the list, yet it must look the
// ids up, not walk every job of the status (thousands of Running jobs with
// many workers or long jobs).
TEST_F(StalePlans, ListReadsLookTheirIdsUpUnderTheGenericPlan) {
  fill(kJobs / 2);
  run("ANALYZE jobs");
  std::vector<std::string> ids;
  for (int i = 1; i <= 32; ++i) ids.push_back(fmt::format("job-{}", i * 7));
  const Statement reads[] = {
      select_jobs_rows_by_ids_status(Dialect::Postgres, ids, JobStatus::Running, NamespaceScope::any()),
      select_jobs_list_rows_by_ids_status(Dialect::Postgres, ids, JobStatus::Running, NamespaceScope::any()),
      select_jobs_cancel_requested_among(Dialect::Postgres, ids),
      count_jobs_unfinished_among(Dialect::Postgres, ids),
  };
  for (const Statement& s : reads) {
    // Past the server's custom plans, to its generic one (and prepared
    // again if a loaded machine's slow round trips had it re-planned).
    for (int i = 0; i < 8 || (i < 20 && !prepared_name(s)); ++i) run_statement(s);
    const std::string plan = generic_plan(s);
    EXPECT_NE(plan.find("jobs_pkey"), std::string::npos) << s.text << "\n" << plan;
    for (const char* refused : {"idx_jobs_status", "Seq Scan"}) {
      EXPECT_EQ(plan.find(refused), std::string::npos) << refused << " in\n" << s.text << "\n" << plan;
    }
  }
}

}  // namespace
}  // namespace tarvel::statements
