/*
 * Stores workflow runs, nodes and definitions for the SQL stores. Run statements carry the
 * caller's namespace scope themselves. Node operations first ask sql_run_outside_namespace whether
 * the run lies outside that scope, and then take their own connection. Single-node writes go
 * through update_node. Batch writes go through update_nodes, which runs every UPDATE in one write
 * transaction and then sorts unchanged nodes into ended or missing. Definition inserts report a
 * lost race on (name, version) as false instead of an error.
 */
#include "storage/sql_common/workflows.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "storage/statements/workflow_statements.h"

namespace tarvel {

namespace st = statements;
using sql::SqlValue;
using st::WorkflowNodeUpdate;

namespace {

std::vector<WorkflowRun> load_runs(const SqlStore& store, const sql::Statement& stmt) {
  PooledConnection conn = store.checkout();
  std::vector<WorkflowRunRow> rows = conn->load<WorkflowRunRow>(stmt);
  std::vector<WorkflowRun> runs;
  runs.reserve(rows.size());
  // All rows are loaded before conversion, and each row is moved into its conversion.
  for (WorkflowRunRow& row : rows) runs.push_back(workflow_run_from_row(std::move(row)));
  return runs;
}

std::vector<WorkflowNode> load_nodes(const SqlStore& store, const sql::Statement& stmt) {
  PooledConnection conn = store.checkout();
  std::vector<WorkflowNodeRow> rows = conn->load<WorkflowNodeRow>(stmt);
  std::vector<WorkflowNode> nodes;
  nodes.reserve(rows.size());
  for (WorkflowNodeRow& row : rows) nodes.push_back(workflow_node_from_row(std::move(row)));
  return nodes;
}

std::optional<WorkflowDefinition> first_definition(const SqlStore& store, const sql::Statement& stmt) {
  std::optional<WorkflowDefinitionRow> row;
  {
    PooledConnection conn = store.checkout();
    // The connection is returned to the pool at the end of the block, before the row is converted.
    row = conn->first<WorkflowDefinitionRow>(stmt);
  }
  if (!row) return std::nullopt;
  return workflow_definition_from_row(std::move(*row));
}

st::WorkflowRunsFilter statement_filter(const WorkflowRunFilter& filter) {
  st::WorkflowRunsFilter out;
  out.definition_name = filter.definition_name;
  // The state filter is passed as its name text; without a state the field stays unset.
  if (filter.state) out.state = std::string(workflow_state_name(*filter.state));
  out.owned_only = filter.owned_only;
  return out;
}

// The three steps of every node update: the run namespace check, the
// update, and node-not-found when it changed nothing.
void update_node(const SqlStore& store, WorkflowNodeUpdate update, std::vector<SqlValue> values,
                 std::string_view run_id, std::string_view node_name, const NamespaceScope& scope) {
  // A run outside the scope goes through require_node_updated as if the node were missing, so the
  // two cases look the same to the caller.
  if (sql_run_outside_namespace(store, run_id, scope)) require_node_updated(false, run_id, node_name);
  int64_t changed = 0;
  {
    PooledConnection conn = store.checkout();
    // Scoped, so the connection is back in the pool before require_node_updated runs.
    changed =
        conn->execute(st::update_workflow_nodes(store.dialect, update, std::move(values), run_id, node_name));
  }
  require_node_updated(changed > 0, run_id, node_name);
}

// The values of one node's update, for update_nodes.
struct NodeValues {
  std::string_view node_name;
  std::vector<SqlValue> values;
};

// update_node over many nodes of one run: one transaction on one connection,
// the UPDATE text the same for every node (prepared once). Each update
// returns its node's name when it changed the node, so the updates need no
// answer one by one: PostgreSQL sends them all in one round trip. A node
// that is missing does not undo the others; node-not-found then names the
// first. With `open_only` a node that has ended is left as it is, and is
// told from a missing one by a read of the nodes that did not change.
void update_nodes(const SqlStore& store, WorkflowNodeUpdate update, const std::vector<NodeValues>& nodes,
                  std::string_view run_id, const NamespaceScope& scope, bool open_only = false) {
  // An empty list does no namespace read and opens no transaction.
  if (nodes.empty()) return;
  // A run outside the scope is reported under the first node's name.
  if (sql_run_outside_namespace(store, run_id, scope)) require_node_updated(false, run_id, nodes[0].node_name);
  std::vector<sql::Statement> updates;
  updates.reserve(nodes.size());
  for (const NodeValues& node : nodes) {
    // All statements are built before the transaction starts.
    updates.push_back(st::update_workflow_nodes_returning_name(store.dialect, update, node.values, run_id,
                                                               node.node_name, open_only));
  }
  std::vector<bool> changed(nodes.size(), false);
  in_write_tx(store, [&](sql::SqlConnection& c) {
    // Cleared inside the body, so that should in_write_tx run the body again, marks left by an
    // earlier attempt are not counted.
    std::fill(changed.begin(), changed.end(), false);
    // Any returned row marks its node as changed; the row's content is not read.
    c.query_each(updates, [&](size_t i, const sql::RowView&) { changed[i] = true; });
  });
  std::optional<PooledConnection> reader;  // for the nodes left unchanged, taken at the first
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (changed[i]) continue;
    bool exists = false;
    // Without open_only every unchanged node is reported missing. With open_only, a node that
    // exists but did not change has ended and passes without error.
    if (open_only) {
      // Taken only at the first unchanged node, so a batch where every node changed uses no second
      // connection.
      if (!reader) reader.emplace(store.checkout());
      exists = (*reader)
                   ->first<WorkflowNodeRow>(st::select_workflow_nodes_by_name(store.dialect, run_id,
                                                                               nodes[i].node_name))
                   .has_value();
    }
    // Nodes are checked in input order, so the first missing node is the one reported.
    require_node_updated(exists, run_id, nodes[i].node_name);
  }
}

void require_run_visible(const SqlStore& store, std::string_view run_id, const NamespaceScope& scope) {
  if (sql_run_outside_namespace(store, run_id, scope)) {
    // A run outside the scope surfaces as run-not-found, the same error as a run that does not
    // exist.
    throw workflow_error_to_queue_error(WorkflowError::run_not_found(std::string(run_id)));
  }
}

}  // namespace

bool sql_run_outside_namespace(const SqlStore& store, std::string_view run_id, const NamespaceScope& scope) {
  // A scope that admits any namespace returns false without a query.
  if (scope.is_any()) return false;
  PooledConnection conn = store.checkout();
  const std::optional<int64_t> n =
      conn->first<int64_t>(st::count_workflow_runs_in_namespace(store.dialect, run_id, *scope.name()));
  // A missing count and a count of zero both mean outside, so a run that does not exist at all
  // also counts as outside.
  return !n || *n == 0;
}

// ---- runs -------------------------------------------------------------------------------

std::optional<WorkflowRun> sql_get_workflow_run(const SqlStore& store, std::string_view run_id,
                                                const NamespaceScope& scope) {
  std::optional<WorkflowRunRow> row;
  {
    PooledConnection conn = store.checkout();
    // The scope is part of the statement, so no separate namespace read runs here.
    row = conn->first<WorkflowRunRow>(st::select_workflow_runs_by_id(store.dialect, run_id, scope));
  }
  if (!row) return std::nullopt;
  return workflow_run_from_row(std::move(*row));
}

std::vector<WorkflowRun> sql_get_child_workflow_runs(const SqlStore& store, std::string_view parent_run_id,
                                                     const NamespaceScope& scope) {
  return load_runs(store, st::select_workflow_runs_by_parent(store.dialect, parent_run_id, scope));
}

std::vector<WorkflowRun> sql_list_workflow_runs(const SqlStore& store, const WorkflowRunFilter& filter,
                                                int64_t limit, int64_t offset, const NamespaceScope& scope) {
  return load_runs(
      store, st::select_workflow_runs_page(store.dialect, statement_filter(filter), scope, limit, offset));
}

std::vector<WorkflowRun> sql_list_workflow_runs_after(const SqlStore& store, const WorkflowRunFilter& filter,
                                                      int64_t limit,
                                                      const std::optional<KeysetCursor>& cursor,
                                                      const NamespaceScope& scope) {
  return load_runs(
      store, st::select_workflow_runs_after(store.dialect, statement_filter(filter), scope, limit, cursor));
}

void sql_insert_workflow_run(const SqlStore& store, const WorkflowRun& run, const NamespaceScope& scope) {
  // Only a given parent is checked; the run's own id never is.
  if (run.parent_run_id && sql_run_outside_namespace(store, *run.parent_run_id, scope)) {
    throw QueueError::unavailable(fmt::format("parent workflow run not found: {}", *run.parent_run_id));
  }
  PooledConnection conn = store.checkout();
  // The insert statement takes the scope, which sets the run's namespace.
  conn->execute(st::insert_workflow_runs(store.dialect, run, scope));
}

void sql_update_workflow_run_state(const SqlStore& store, std::string_view run_id, WorkflowState state,
                                   const std::optional<std::string>& error, const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  // The affected-row count is not read, so an unknown run gives no error.
  conn->execute(
      st::update_workflow_runs_state(store.dialect, run_id, workflow_state_name(state), error, scope));
}

void sql_set_workflow_run_completed_at(const SqlStore& store, std::string_view run_id, int64_t completed_at,
                                       const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  conn->execute(st::update_workflow_runs_completed_at(store.dialect, run_id, completed_at, scope));
}

// One conditional UPDATE: the state test and the write are one statement,
// so a run changed meanwhile (cancelled, ended by another caller) is not
// written over.
bool sql_transition_workflow_run(const SqlStore& store, std::string_view run_id,
                                 const WorkflowRunTransition& transition, const NamespaceScope& scope) {
  // An empty from-set returns false without touching the store.
  if (transition.from.empty()) return false;
  std::vector<std::string_view> from;
  from.reserve(transition.from.size());
  // States are compared as their stored names.
  for (WorkflowState state : transition.from) from.push_back(workflow_state_name(state));
  PooledConnection conn = store.checkout();
  return conn->execute(st::update_workflow_runs_transition(store.dialect, run_id, from,
                                                           workflow_state_name(transition.to), transition.error,
                                                           transition.completed_at, scope)) > 0;
}

// ---- nodes ------------------------------------------------------------------------------

std::optional<WorkflowNode> sql_get_workflow_node(const SqlStore& store, std::string_view run_id,
                                                  std::string_view node_name, const NamespaceScope& scope) {
  // A run outside the scope gives the same nullopt as a missing node.
  if (sql_run_outside_namespace(store, run_id, scope)) return std::nullopt;
  std::optional<WorkflowNodeRow> row;
  {
    PooledConnection conn = store.checkout();
    row = conn->first<WorkflowNodeRow>(st::select_workflow_nodes_by_name(store.dialect, run_id, node_name));
  }
  if (!row) return std::nullopt;
  return workflow_node_from_row(std::move(*row));
}

std::vector<WorkflowNode> sql_get_workflow_nodes(const SqlStore& store, std::string_view run_id,
                                                 const NamespaceScope& scope) {
  // An out-of-scope run gives an empty list, the same as a run with no nodes.
  if (sql_run_outside_namespace(store, run_id, scope)) return {};
  return load_nodes(store, st::select_workflow_nodes_by_run(store.dialect, run_id));
}

std::vector<WorkflowNode> sql_get_workflow_nodes_with_prefix(const SqlStore& store, std::string_view run_id,
                                                             std::string_view prefix,
                                                             const NamespaceScope& scope) {
  if (sql_run_outside_namespace(store, run_id, scope)) return {};
  return load_nodes(store, st::select_workflow_nodes_by_prefix(store.dialect, run_id, prefix));
}

void sql_insert_workflow_node(const SqlStore& store, const WorkflowNode& node, const NamespaceScope& scope) {
  require_run_visible(store, node.run_id, scope);
  PooledConnection conn = store.checkout();
  conn->execute(st::insert_workflow_nodes(store.dialect, node));
}

void sql_insert_workflow_node_batch(const SqlStore& store, const std::vector<WorkflowNode>& nodes,
                                    const NamespaceScope& scope) {
  // Every distinct run passes before anything is written.
  std::set<std::string_view> checked;
  for (const WorkflowNode& node : nodes) {
    // Each distinct run is checked once: three nodes of one run cost one namespace read.
    if (checked.insert(node.run_id).second) require_run_visible(store, node.run_id, scope);
  }
  // One transaction on one connection; the INSERT text is the same for every
  // node, so the connection prepares it once and reuses it. No row count is
  // read, so PostgreSQL sends the inserts with the COMMIT in one round trip;
  // a failing one still fails the call, with its own error, and none stays.
  in_write_tx(store, [&](sql::SqlConnection& c) {
    // Statements are built with the connection's own dialect.
    for (const WorkflowNode& node : nodes) c.execute_deferred(st::insert_workflow_nodes(c.dialect(), node));
  });
}

void sql_set_workflow_node_job_id(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                                  std::string_view job_id, const NamespaceScope& scope) {
  update_node(store, WorkflowNodeUpdate::JobId, {SqlValue::text(job_id)}, run_id, node_name, scope);
}

void sql_set_workflow_node_job_ids(const SqlStore& store, std::string_view run_id,
                                   const std::vector<NodeJobId>& node_jobs, const NamespaceScope& scope) {
  std::vector<NodeValues> nodes;
  nodes.reserve(node_jobs.size());
  for (const NodeJobId& node : node_jobs) nodes.push_back({node.node_name, {SqlValue::text(node.job_id)}});
  // Without open_only, any node this UPDATE did not change is reported missing, even one that
  // exists.
  update_nodes(store, WorkflowNodeUpdate::JobId, nodes, run_id, scope);
}

void sql_fail_workflow_node(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                            std::string_view error, const NamespaceScope& scope) {
  update_node(store, WorkflowNodeUpdate::Fail, {SqlValue::text(error)}, run_id, node_name, scope);
}

void sql_set_workflow_node_running(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                                   int64_t started_at, const NamespaceScope& scope) {
  update_node(store, WorkflowNodeUpdate::Running, {SqlValue::int64(started_at)}, run_id, node_name, scope);
}

void sql_set_workflow_nodes_running(const SqlStore& store, std::string_view run_id,
                                    const std::vector<std::string>& node_names, int64_t started_at,
                                    const NamespaceScope& scope) {
  std::vector<NodeValues> nodes;
  nodes.reserve(node_names.size());
  for (const std::string& name : node_names) nodes.push_back({name, {SqlValue::int64(started_at)}});
  // With open_only, a node that has already ended is left as it is without error.
  update_nodes(store, WorkflowNodeUpdate::Running, nodes, run_id, scope, true);
}

void sql_complete_workflow_node(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                                int64_t completed_at, const std::optional<std::string>& result_hash,
                                const NamespaceScope& scope) {
  // Without a hash the stored one is cleared.
  update_node(store, WorkflowNodeUpdate::Complete,
              {SqlValue::int64(completed_at), SqlValue::text(result_hash)}, run_id, node_name, scope);
}

void sql_complete_workflow_nodes(const SqlStore& store, std::string_view run_id,
                                 const std::vector<NodeCompletion>& completions, int64_t completed_at,
                                 const NamespaceScope& scope) {
  std::vector<NodeValues> nodes;
  nodes.reserve(completions.size());
  for (const NodeCompletion& c : completions) {
    nodes.push_back({c.node_name, {SqlValue::int64(completed_at), SqlValue::text(c.result_hash)}});
  }
  // With open_only, nodes that have already ended keep their stored completion.
  update_nodes(store, WorkflowNodeUpdate::Complete, nodes, run_id, scope, true);
}

void sql_fail_workflow_nodes(const SqlStore& store, std::string_view run_id,
                             const std::vector<NodeFailure>& failures, const NamespaceScope& scope) {
  std::vector<NodeValues> nodes;
  nodes.reserve(failures.size());
  for (const NodeFailure& f : failures) nodes.push_back({f.node_name, {SqlValue::text(f.error)}});
  // With open_only, a node that has already ended is not failed again and raises no error.
  update_nodes(store, WorkflowNodeUpdate::Fail, nodes, run_id, scope, true);
}

void sql_set_workflow_node_status(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                                  NodeStatus status, const NamespaceScope& scope) {
  // The status is stored as its name text.
  update_node(store, WorkflowNodeUpdate::Status, {SqlValue::text(node_status_name(status))}, run_id,
              node_name, scope);
}

void sql_set_workflow_node_compensated(const SqlStore& store, std::string_view run_id,
                                       std::string_view node_name, int64_t completed_at,
                                       const NamespaceScope& scope) {
  update_node(store, WorkflowNodeUpdate::Compensated, {SqlValue::int64(completed_at)}, run_id, node_name,
              scope);
}

void sql_set_workflow_node_fan_out_count(const SqlStore& store, std::string_view run_id,
                                         std::string_view node_name, int32_t count,
                                         const NamespaceScope& scope) {
  update_node(store, WorkflowNodeUpdate::FanOutCount, {SqlValue::int32(count)}, run_id, node_name, scope);
}

void sql_set_workflow_node_compensating(const SqlStore& store, std::string_view run_id,
                                        std::string_view node_name, std::string_view compensation_job_id,
                                        int64_t started_at, const NamespaceScope& scope) {
  update_node(store, WorkflowNodeUpdate::Compensating,
              {SqlValue::text(compensation_job_id), SqlValue::int64(started_at)}, run_id, node_name, scope);
}

void sql_set_workflow_node_compensation_failed(const SqlStore& store, std::string_view run_id,
                                               std::string_view node_name, std::string_view error,
                                               int64_t completed_at, const NamespaceScope& scope) {
  update_node(store, WorkflowNodeUpdate::CompensationFailed,
              {SqlValue::int64(completed_at), SqlValue::text(error)}, run_id, node_name, scope);
}

bool sql_finalize_fan_out_node(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                               bool succeeded, const std::optional<std::string>& error, int64_t completed_at,
                               const NamespaceScope& scope) {
  // A run outside the scope gives false, the same as a node that did not change.
  if (sql_run_outside_namespace(store, run_id, scope)) return false;
  PooledConnection conn = store.checkout();
  // The failed variant stores a fixed message when no error is given.
  const sql::Statement stmt =
      succeeded ? st::update_workflow_nodes_finalize_completed(store.dialect, run_id, node_name, completed_at)
                : st::update_workflow_nodes_finalize_failed(store.dialect, run_id, node_name,
                                                            error.value_or("fan-out child failed"));
  // True only when the UPDATE changed a row.
  return conn->execute(stmt) > 0;
}

// ---- definitions ------------------------------------------------------------------------

std::optional<WorkflowDefinition> sql_get_workflow_definition_by_name(const SqlStore& store,
                                                                      std::string_view name,
                                                                      std::optional<int32_t> version) {
  // With a version, that exact version is read; without one, the latest.
  return first_definition(store,
                          version ? st::select_workflow_definitions_by_version(store.dialect, name, *version)
                                  : st::select_workflow_definitions_latest(store.dialect, name));
}

std::optional<WorkflowDefinition> sql_get_workflow_definition(const SqlStore& store, std::string_view id) {
  return first_definition(store, st::select_workflow_definitions_by_id(store.dialect, id));
}

bool sql_insert_workflow_definition(const SqlStore& store, const WorkflowDefinition& definition) {
  // The metadata is serialized before a connection is taken.
  std::string step_metadata = write_step_metadata(definition.step_metadata);
  try {
    // Declared inside the try block, so the connection is returned before the catch block reads
    // the store again.
    PooledConnection conn = store.checkout();
    conn->execute(st::insert_workflow_definitions(store.dialect, definition, std::move(step_metadata)));
    return true;
  } catch (const QueueError& e) {
    // A taken key is the lost race on (name, version) when that pair is
    // stored now (its index never gives a row up); any other key, the id,
    // stays the store's error.
    if (!sql::is_unique_violation(e)) throw;
    // If the (name, version) pair is not stored, the violation came from another key, such as the
    // id, and is rethrown.
    if (!sql_get_workflow_definition_by_name(store, definition.name, definition.version)) throw;
    // A concurrent insert of the same name and version won; the stored definition is the other
    // caller's.
    return false;
  }
}

}  // namespace tarvel
