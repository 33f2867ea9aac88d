// Every workflow statement runs on freshly migrated SQLite and PostgreSQL
// stores (core and workflow migrations), as its dialect's text with its
// typed binds, and the guarded and filtered ones do what their texts say.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "migrated_store.h"
#include "storage/statements/workflow_statements.h"

namespace tarvel::statements {
namespace {

using testing::dialect_param_name;
using testing::MigratedStoreTest;

// The fixture runs the workflow migrations over the migrated core store before each test.
class WorkflowStatementsDbTest : public MigratedStoreTest {
 protected:
  void SetUp() override {
    MigratedStoreTest::SetUp();
    // Returns before migrating when the base setup skipped the test or failed fatally, so the
    // workflow migration only runs after a completed base setup.
    if (IsSkipped() || HasFatalFailure()) return;
    migrate_workflow_schema(storage());
  }
};

// Inserts one definition, one run and one node, then runs each write and each read in list order,
// checking the affected or returned row count. The order matters, because earlier writes change
// what the later guarded statements match.
TEST_P(WorkflowStatementsDbTest, EveryStatementRunsOnTheMigratedTables) {
  WorkflowDefinition definition;
  definition.id = "d1";
  definition.name = "etl";
  definition.dag_data = Bytes{'{', '}'};
  WorkflowRun run;
  run.id = "r1";
  run.definition_id = "d1";
  run.created_at = 5;
  WorkflowNode node;
  node.id = "n1";
  node.run_id = "r1";
  node.node_name = "p";
  // The definition, run r1 in namespace a and node n1 named p are the rows every statement below
  // targets.
  EXPECT_EQ(conn().execute(insert_workflow_definitions(d(), definition, "{}")), 1);
  EXPECT_EQ(conn().execute(insert_workflow_runs(d(), run, "a")), 1);
  EXPECT_EQ(conn().execute(insert_workflow_nodes(d(), node)), 1);

  // Writes, with the rows each changes.
  using U = WorkflowNodeUpdate;
  using sql::SqlValue;
  // Run in this order: finalize_completed leaves the node completed, so finalize_failed then
  // changes no row. The run state becomes failed, so the update scoped to b misses r1, which lives
  // in a. The transition allowed only from running then matches nothing, while the one also
  // allowing failed matches one row.
  const std::vector<std::pair<sql::Statement, int64_t>> writes = {
      {update_workflow_nodes(d(), U::JobId, {SqlValue::text("j")}, "r1", "p"), 1},
      {update_workflow_nodes(d(), U::Fail, {SqlValue::text("e")}, "r1", "p"), 1},
      {update_workflow_nodes(d(), U::Running, {SqlValue::int64(1)}, "r1", "p"), 1},
      {update_workflow_nodes(d(), U::Complete, {SqlValue::int64(1), SqlValue::null(sql::SqlType::Text)}, "r1",
                             "p"),
       1},
      {update_workflow_nodes(d(), U::Status, {SqlValue::text("skipped")}, "r1", "p"), 1},
      {update_workflow_nodes(d(), U::Compensated, {SqlValue::int64(1)}, "r1", "p"), 1},
      {update_workflow_nodes(d(), U::FanOutCount, {SqlValue::int32(2)}, "r1", "p"), 1},
      {update_workflow_nodes(d(), U::Compensating, {SqlValue::text("c"), SqlValue::int64(1)}, "r1", "p"), 1},
      {update_workflow_nodes(d(), U::CompensationFailed, {SqlValue::int64(1), SqlValue::text("e")}, "r1",
                             "p"),
       1},
      {update_workflow_nodes_finalize_completed(d(), "r1", "p", 9), 1},
      {update_workflow_nodes_finalize_failed(d(), "r1", "p", "e"), 0},  // completed by now
      {update_workflow_runs_state(d(), "r1", "failed", std::nullopt, NamespaceScope()), 1},
      {update_workflow_runs_state(d(), "r1", "failed", std::string("e"), "b"), 0},
      {update_workflow_runs_completed_at(d(), "r1", 9, "a"), 1},
      {update_workflow_runs_transition(d(), "r1", {"running"}, "completed", std::nullopt, 9, "a"), 0},
      {update_workflow_runs_transition(d(), "r1", {"running", "failed"}, "failed", std::nullopt, std::nullopt,
                                       NamespaceScope()),
       1},
  };
  // A wrong count is reported together with the statement's text.
  for (const auto& [stmt, rows] : writes) EXPECT_EQ(conn().execute(stmt), rows) << stmt.text;

  // Reads, with the rows each returns.
  const WorkflowRunsFilter name_state{"etl", "failed"};
  const WorkflowRunsFilter name_only{"etl", std::nullopt};
  const WorkflowRunsFilter state_only{std::nullopt, "failed"};
  // The run is found in namespace a and not in b. A page with offset 1 skips the only run. The
  // keyset cursor equal to r1's own key returns nothing, while one at the same time with id r2
  // returns r1. The prefix P finds no node named p.
  const std::vector<std::pair<sql::Statement, size_t>> reads = {
      {count_workflow_runs_in_namespace(d(), "r1", "a"), 1},
      {select_workflow_runs_by_id(d(), "r1", "a"), 1},
      {select_workflow_runs_by_id(d(), "r1", "b"), 0},
      {select_workflow_runs_by_parent(d(), "r0", NamespaceScope()), 0},
      {select_workflow_runs_page(d(), name_state, "a", 10, 0), 1},
      {select_workflow_runs_page(d(), name_only, NamespaceScope(), 10, 0), 1},
      {select_workflow_runs_page(d(), state_only, "a", 10, 1), 0},
      {select_workflow_runs_page(d(), {}, NamespaceScope(), 10, 0), 1},
      {select_workflow_runs_after(d(), name_state, "a", 10, std::nullopt), 1},
      {select_workflow_runs_after(d(), name_only, "a", 10, KeysetCursor{5, "r1"}), 0},
      {select_workflow_runs_after(d(), state_only, "a", 10, KeysetCursor{5, "r2"}), 1},
      {select_workflow_runs_after(d(), {}, NamespaceScope(), 10, std::nullopt), 1},
      {select_workflow_nodes_by_name(d(), "r1", "p"), 1},
      {select_workflow_nodes_by_run(d(), "r1"), 1},
      {select_workflow_nodes_by_prefix(d(), "r1", "P"), 0},
      {select_workflow_nodes_by_prefix(d(), "r1", "p"), 1},
      {select_workflow_definitions_by_version(d(), "etl", 1), 1},
      {select_workflow_definitions_latest(d(), "etl"), 1},
      {select_workflow_definitions_by_id(d(), "d1"), 1},
      {update_workflow_nodes_returning_name(d(), U::Status, {SqlValue::text("completed")}, "r1", "p"), 1},
      {update_workflow_nodes_returning_name(d(), U::Status, {SqlValue::text("completed")}, "r1", "x"), 0},
  };
  // The callback only counts rows, so one loop serves the selects and the returning update alike.
  for (const auto& [stmt, rows] : reads) {
    size_t got = 0;
    auto count = [&](const sql::RowView&) { ++got; };
    conn().query(stmt, count);
    EXPECT_EQ(got, rows) << stmt.text;
  }
  // Outside the run's namespace, the count still yields one row, holding 0, rather than an empty
  // result.
  EXPECT_EQ(conn().one<int64_t>(count_workflow_runs_in_namespace(d(), "r1", "b")), 0);
  // The returning update above set the node's status to completed, and this read confirms it
  // stuck.
  EXPECT_EQ(conn().one<WorkflowNodeRow>(select_workflow_nodes_by_name(d(), "r1", "p")).status, "completed");
}

INSTANTIATE_TEST_SUITE_P(Dialects, WorkflowStatementsDbTest,
                         ::testing::Values(sql::Dialect::Sqlite, sql::Dialect::Postgres), dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
