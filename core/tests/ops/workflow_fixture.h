// Helpers of the workflow store suites: workflow stores of a namespace
// over the test's store, small records, and the rows as stored, read and
// written with plain SQL (the workflow tables have no other reader).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/workflow_records.h"
#include "storage/sql/builder.h"
#include "storage/sql_common/sql_store.h"
#include "storage/statements/workflow_statements.h"
#include "storage/storage_ops.h"
#include "support/sql_spelling.h"
#include "support/store_fixture.h"

namespace tarvel::testing {

class WorkflowStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate_workflow_schema(storage());
  }

  WorkflowStore ws(NamespaceScope scope = NamespaceScope()) const {
    return WorkflowStore{storage(), std::move(scope)};
  }

  static WorkflowRun run(std::string id, int64_t created_at = 1000, std::string definition_id = "d1") {
    WorkflowRun r;
    r.id = std::move(id);
    r.definition_id = std::move(definition_id);
    r.state = WorkflowState::Running;
    r.created_at = created_at;
    return r;
  }

  static WorkflowNode node(std::string run_id, std::string name, NodeStatus status = NodeStatus::Pending) {
    WorkflowNode n;
    n.id = run_id + "/" + name;
    n.run_id = std::move(run_id);
    n.node_name = std::move(name);
    n.status = status;
    return n;
  }

  // ---- plain SQL, written once in the PostgreSQL spelling --------------------------------

  sql::Statement stmt(const std::string& pg_text, std::vector<sql::SqlValue> binds) const {
    const bool pg = storage().sql().is_postgres();
    return sql::raw(pg ? pg_text : sqlite_spelling(pg_text), std::move(binds), false);
  }

  void exec(const std::string& pg_text, std::vector<sql::SqlValue> binds = {}) const {
    PooledConnection conn = storage().sql().checkout();
    conn->execute(stmt(pg_text, std::move(binds)));
  }

  // The run row as stored, and its namespace column.
  std::optional<WorkflowRunRow> stored_run(const std::string& id) const {
    PooledConnection conn = storage().sql().checkout();
    return conn->first<WorkflowRunRow>(
        stmt("SELECT id, definition_id, params, state, started_at, completed_at, error, parent_run_id, "
             "parent_node_name, created_at FROM workflow_runs WHERE id = $1",
             {sql::SqlValue::text(id)}));
  }
  std::optional<std::string> stored_namespace(const std::string& run_id) const {
    PooledConnection conn = storage().sql().checkout();
    return conn->one<std::optional<std::string>>(
        stmt("SELECT namespace FROM workflow_runs WHERE id = $1", {sql::SqlValue::text(run_id)}));
  }

  std::optional<WorkflowNodeRow> stored_node(const std::string& run_id, const std::string& name) const {
    PooledConnection conn = storage().sql().checkout();
    return conn->first<WorkflowNodeRow>(
        stmt("SELECT id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, "
             "completed_at, error, compensation_job_id, compensation_started_at, compensation_completed_at, "
             "compensation_error FROM workflow_nodes WHERE run_id = $1 AND node_name = $2",
             {sql::SqlValue::text(run_id), sql::SqlValue::text(name)}));
  }

  int64_t count_nodes() const {
    PooledConnection conn = storage().sql().checkout();
    return conn->one<int64_t>(stmt("SELECT COUNT(*) FROM workflow_nodes", {}));
  }

  // The row form of a record, as it should stand in the table.
  static WorkflowNodeRow row_of(const WorkflowNode& n) {
    return WorkflowNodeRow{n.id,
                           n.run_id,
                           n.node_name,
                           n.job_id,
                           std::string(node_status_name(n.status)),
                           n.result_hash,
                           n.fan_out_count,
                           n.started_at,
                           n.completed_at,
                           n.error,
                           n.compensation_job_id,
                           n.compensation_started_at,
                           n.compensation_completed_at,
                           n.compensation_error};
  }
};

}  // namespace tarvel::testing
