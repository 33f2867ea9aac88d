/*
 * Builds the statements over workflow runs, nodes and definitions as hand-written text with "?"
 * placeholders. Each text goes with a bind list in placeholder order and passes through make,
 * which checks that the counts match and numbers the placeholders on PostgreSQL. Run statements
 * that take a NamespaceScope append a namespace filter that binds the scope's name twice. Listings
 * share their head from listing_head and differ only in ordering and paging. Node updates come
 * from kNodeUpdates, indexed by the WorkflowNodeUpdate value, with the run id and node name bound
 * last.
 */
#include "storage/statements/workflow_statements.h"

#include <array>
#include <cassert>
#include <limits>
#include <utility>

#include "storage/sql/placeholders.h"

namespace tarvel::statements {

using sql::Dialect;
using sql::SqlType;
using sql::SqlValue;

namespace {

// Every run column except namespace, in the INSERT's order, so run reads never return the
// namespace.
constexpr std::string_view kRunColumns =
    "id, definition_id, params, state, started_at, completed_at, error, parent_run_id, parent_node_name, "
    "created_at";
// The same columns qualified by r, for the listing that joins workflow_definitions, which also has
// id and created_at columns.
constexpr std::string_view kJoinedRunColumns =
    "r.id, r.definition_id, r.params, r.state, r.started_at, r.completed_at, r.error, r.parent_run_id, "
    "r.parent_node_name, r.created_at";
constexpr std::string_view kNodeColumns =
    "id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, completed_at, error, "
    "compensation_job_id, compensation_started_at, compensation_completed_at, compensation_error";
constexpr std::string_view kDefinitionColumns = "id, name, version, dag_data, step_metadata, created_at";

// Both placeholders take the same value. A NULL makes the first test true and lets every namespace
// through, while a name keeps only its own rows. A row whose namespace is NULL never equals a
// name.
constexpr std::string_view kNamespaceFilter = "(CAST(? AS TEXT) IS NULL OR namespace = ?)";
constexpr std::string_view kRunNamespaceFilter = "(CAST(? AS TEXT) IS NULL OR r.namespace = ?)";

// The statements a finalize may change: every status but these.
constexpr std::string_view kUnfinishedGuard =
    " AND status NOT IN ('completed', 'failed', 'skipped', 'cache_hit')";

// The node updates that record a job's start or end: only a node still
// waiting on its job.
constexpr std::string_view kOpenGuard = " AND status IN ('pending', 'running')";

// Text and the types of the values bound before the run id and node name.
struct NodeUpdateShape {
  // The value this entry serves, checked against the lookup index.
  WorkflowNodeUpdate update;
  std::string_view text;
  // Expected types of the leading values; an entry with one leading value leaves the second slot
  // unused.
  std::array<SqlType, 2> types;
  // How many values the caller passes, equal to the placeholders before run_id and node_name.
  size_t leading;
};

// Looked up by static_cast of the WorkflowNodeUpdate, so entry i must be the enum's value i;
// reordering either side trips the assert in update_workflow_nodes. Example: Complete binds
// completed_at and result_hash, then run_id and node_name, four binds in all.
constexpr std::array<NodeUpdateShape, 9> kNodeUpdates{{
    {WorkflowNodeUpdate::JobId,
     "UPDATE workflow_nodes SET job_id = ? WHERE run_id = ? AND node_name = ?",
     {SqlType::Text},
     1},
    {WorkflowNodeUpdate::Fail,
     "UPDATE workflow_nodes SET status = 'failed', error = ? WHERE run_id = ? AND node_name = ?",
     {SqlType::Text},
     1},
    {WorkflowNodeUpdate::Running,
     "UPDATE workflow_nodes SET status = 'running', started_at = ? WHERE run_id = ? AND node_name = ?",
     {SqlType::Int64},
     1},
    {WorkflowNodeUpdate::Complete,
     "UPDATE workflow_nodes SET status = 'completed', completed_at = ?, result_hash = ? WHERE run_id = ? AND "
     "node_name = ?",
     {SqlType::Int64, SqlType::Text},
     2},
    {WorkflowNodeUpdate::Status,
     "UPDATE workflow_nodes SET status = ? WHERE run_id = ? AND node_name = ?",
     {SqlType::Text},
     1},
    {WorkflowNodeUpdate::Compensated,
     "UPDATE workflow_nodes SET status = 'compensated', compensation_completed_at = ? WHERE run_id = ? AND "
     "node_name = ?",
     {SqlType::Int64},
     1},
    {WorkflowNodeUpdate::FanOutCount,
     "UPDATE workflow_nodes SET fan_out_count = ?, status = 'running' WHERE run_id = ? AND node_name = ?",
     {SqlType::Int32},
     1},
    {WorkflowNodeUpdate::Compensating,
     "UPDATE workflow_nodes SET status = 'compensating', compensation_job_id = ?, compensation_started_at = "
     "? "
     "WHERE run_id = ? AND node_name = ?",
     {SqlType::Text, SqlType::Int64},
     2},
    {WorkflowNodeUpdate::CompensationFailed,
     "UPDATE workflow_nodes SET status = 'compensation_failed', compensation_completed_at = ?, "
     "compensation_error = ? WHERE run_id = ? AND node_name = ?",
     {SqlType::Int64, SqlType::Text},
     2},
}};

// The finished statement for the dialect: the "?" text as it stands on
// SQLite, numbered on PostgreSQL.
sql::Statement make(Dialect d, std::string text, std::vector<SqlValue> binds) {
  // In debug builds, a text with more or fewer placeholders than binds stops here instead of
  // reaching the database.
  assert(sql::count_placeholders(text) == binds.size());
  // The bind list is the same on both dialects; only the text is rewritten.
  if (d == Dialect::Postgres) text = sql::rewrite_placeholders(text);
  return sql::Statement{std::move(text), std::move(binds), true};
}

SqlValue namespace_value(const NamespaceScope& scope) {
  return SqlValue::text(scope.name());
}

// The filters of a run listing, with their binds appended to `binds`: the
// leading conditions, then the namespace filter (each condition ends in
// " AND " before the next).
std::string listing_head(const WorkflowRunsFilter& filter, const NamespaceScope& scope,
                         std::vector<SqlValue>& binds) {
  // Example: definition_name "etl", state "running" and a named scope give WHERE d.name = ? AND
  // r.state = ? AND (CAST(? AS TEXT) IS NULL OR r.namespace = ?), with binds etl, running, name,
  // name.
  std::string text = "SELECT ";
  if (filter.definition_name) {
    text += kJoinedRunColumns;
    text +=
        " FROM workflow_runs r JOIN workflow_definitions d ON r.definition_id = d.id WHERE d.name = ? AND ";
    binds.push_back(SqlValue::text(*filter.definition_name));
    if (filter.state) {
      text += "r.state = ? AND ";
      binds.push_back(SqlValue::text(*filter.state));
    }
  } else {
    text += kRunColumns;
    text += " FROM workflow_runs WHERE ";
    if (filter.state) {
      text += "state = ? AND ";
      binds.push_back(SqlValue::text(*filter.state));
    }
  }
  // Chosen once, so the namespace condition uses the qualifier that matches the FROM clause built
  // above.
  const bool joined = filter.definition_name.has_value();
  // Owned-only under an any scope keeps just the runs with no namespace and returns without
  // namespace binds, so the head then carries only the filter binds.
  if (filter.owned_only && scope.is_any()) {
    text += joined ? "r.namespace IS NULL" : "namespace IS NULL";
    return text;
  }
  text += joined ? kRunNamespaceFilter : kNamespaceFilter;
  binds.push_back(namespace_value(scope));
  binds.push_back(namespace_value(scope));
  return text;
}

// Appends the condition verbatim after WHERE, so the caller's condition and binds must agree in
// placeholder count, which make then checks.
std::string select_nodes_where(std::string_view condition) {
  std::string text = "SELECT ";
  text += kNodeColumns;
  text += " FROM workflow_nodes WHERE ";
  text += condition;
  return text;
}

std::string select_definitions_where(std::string_view condition) {
  std::string text = "SELECT ";
  text += kDefinitionColumns;
  text += " FROM workflow_definitions WHERE ";
  text += condition;
  return text;
}

}  // namespace

// Matches the namespace by plain equality rather than the scope filter, so a run stored without a
// namespace never counts; the result column is n.
sql::Statement count_workflow_runs_in_namespace(Dialect d, std::string_view run_id,
                                                std::string_view namespace_) {
  return make(d, "SELECT COUNT(*) AS n FROM workflow_runs WHERE id = ? AND namespace = ?",
              {SqlValue::text(run_id), SqlValue::text(namespace_)});
}

// Eleven placeholders for eleven binds; the namespace comes from the scope, not from the run.
sql::Statement insert_workflow_runs(Dialect d, const WorkflowRun& run, const NamespaceScope& scope) {
  return make(
      d,
      "INSERT INTO workflow_runs (id, definition_id, params, state, started_at, completed_at, error, "
      "parent_run_id, parent_node_name, created_at, namespace) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {SqlValue::text(run.id), SqlValue::text(run.definition_id), SqlValue::text(run.params),
       SqlValue::text(workflow_state_name(run.state)), SqlValue::int64(run.started_at),
       SqlValue::int64(run.completed_at), SqlValue::text(run.error), SqlValue::text(run.parent_run_id),
       SqlValue::text(run.parent_node_name), SqlValue::int64(run.created_at), namespace_value(scope)});
}

sql::Statement insert_workflow_nodes(Dialect d, const WorkflowNode& node) {
  return make(
      d,
      "INSERT INTO workflow_nodes (id, run_id, node_name, job_id, status, result_hash, fan_out_count, "
      "started_at, completed_at, error, compensation_job_id, compensation_started_at, "
      "compensation_completed_at, compensation_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {SqlValue::text(node.id), SqlValue::text(node.run_id), SqlValue::text(node.node_name),
       SqlValue::text(node.job_id), SqlValue::text(node_status_name(node.status)),
       SqlValue::text(node.result_hash), SqlValue::int32(node.fan_out_count),
       SqlValue::int64(node.started_at), SqlValue::int64(node.completed_at), SqlValue::text(node.error),
       SqlValue::text(node.compensation_job_id), SqlValue::int64(node.compensation_started_at),
       SqlValue::int64(node.compensation_completed_at), SqlValue::text(node.compensation_error)});
}

// step_metadata is taken separately from the definition and moved into its bind; dag_data is bound
// as bytes.
sql::Statement insert_workflow_definitions(Dialect d, const WorkflowDefinition& definition,
                                           std::string step_metadata) {
  return make(
      d,
      "INSERT INTO workflow_definitions (id, name, version, dag_data, step_metadata, created_at) VALUES (?, "
      "?, ?, ?, ?, ?)",
      {SqlValue::text(definition.id), SqlValue::text(definition.name), SqlValue::int32(definition.version),
       SqlValue::bytes(definition.dag_data), SqlValue::text(std::move(step_metadata)),
       SqlValue::int64(definition.created_at)});
}

// The caller passes only the leading values; run_id and node_name are appended after them to fill
// the two trailing placeholders that every shape ends with.
sql::Statement update_workflow_nodes(Dialect d, WorkflowNodeUpdate update, std::vector<SqlValue> values,
                                     std::string_view run_id, std::string_view node_name) {
  const NodeUpdateShape& shape = kNodeUpdates[static_cast<size_t>(update)];
  assert(shape.update == update);
  assert(values.size() == shape.leading);
  for (size_t i = 0; i < values.size(); ++i) assert(values[i].type() == shape.types[i]);
  values.push_back(SqlValue::text(run_id));
  values.push_back(SqlValue::text(node_name));
  return make(d, std::string(shape.text), std::move(values));
}

// No row comes back when no node matches. With open_only, none comes back either when the node is
// no longer pending or running, so the result shows whether the update took effect.
sql::Statement update_workflow_nodes_returning_name(Dialect d, WorkflowNodeUpdate update,
                                                   std::vector<SqlValue> values, std::string_view run_id,
                                                   std::string_view node_name, bool open_only) {
  sql::Statement stmt = update_workflow_nodes(d, update, std::move(values), run_id, node_name);
  // Appended after make has rewritten the placeholders; the guard and RETURNING carry none, so the
  // bind count still holds, and the guard joins the WHERE clause with AND.
  if (open_only) stmt.text += kOpenGuard;
  stmt.text += " RETURNING node_name";
  return stmt;
}

// A node already completed, failed, skipped or cache_hit is left unchanged, so a repeated or late
// finalize changes no row.
sql::Statement update_workflow_nodes_finalize_completed(Dialect d, std::string_view run_id,
                                                        std::string_view node_name, int64_t completed_at) {
  std::string text =
      "UPDATE workflow_nodes SET status = 'completed', completed_at = ? WHERE run_id = ? AND node_name = ?";
  text += kUnfinishedGuard;
  return make(d, std::move(text),
              {SqlValue::int64(completed_at), SqlValue::text(run_id), SqlValue::text(node_name)});
}

sql::Statement update_workflow_nodes_finalize_failed(Dialect d, std::string_view run_id,
                                                     std::string_view node_name, std::string_view error) {
  std::string text =
      "UPDATE workflow_nodes SET status = 'failed', error = ? WHERE run_id = ? AND node_name = ?";
  text += kUnfinishedGuard;
  return make(d, std::move(text), {SqlValue::text(error), SqlValue::text(run_id), SqlValue::text(node_name)});
}

// Sets state and error whatever the current state, unlike update_workflow_runs_transition; only
// the namespace filter limits it.
sql::Statement update_workflow_runs_state(Dialect d, std::string_view run_id, std::string_view state,
                                          const std::optional<std::string>& error,
                                          const NamespaceScope& scope) {
  std::string text = "UPDATE workflow_runs SET state = ?, error = ? WHERE id = ? AND ";
  text += kNamespaceFilter;
  return make(d, std::move(text),
              {SqlValue::text(state), SqlValue::text(error), SqlValue::text(run_id), namespace_value(scope),
               namespace_value(scope)});
}

sql::Statement update_workflow_runs_completed_at(Dialect d, std::string_view run_id, int64_t completed_at,
                                                 const NamespaceScope& scope) {
  std::string text = "UPDATE workflow_runs SET completed_at = ? WHERE id = ? AND ";
  text += kNamespaceFilter;
  return make(d, std::move(text),
              {SqlValue::int64(completed_at), SqlValue::text(run_id), namespace_value(scope),
               namespace_value(scope)});
}

// Changes the run only if its current state is one of from; otherwise no row is updated. Example:
// from pending and running, with completed_at set, gives SET state = ?, error = ?, completed_at =
// ? WHERE id = ? AND state IN (?, ?) AND the namespace filter. The binds are to, error,
// completed_at, run_id, pending, running, name, name.
sql::Statement update_workflow_runs_transition(Dialect d, std::string_view run_id,
                                               const std::vector<std::string_view>& from, std::string_view to,
                                               const std::optional<std::string>& error,
                                               std::optional<int64_t> completed_at,
                                               const NamespaceScope& scope) {
  // from must name at least one state to fill the IN list.
  assert(!from.empty());
  std::string text = "UPDATE workflow_runs SET state = ?, error = ?";
  std::vector<SqlValue> binds{SqlValue::text(to), SqlValue::text(error)};
  // completed_at is written only when given, so a transition without it keeps the stored value.
  if (completed_at) {
    text += ", completed_at = ?";
    binds.push_back(SqlValue::int64(*completed_at));
  }
  text += " WHERE id = ? AND state IN (";
  binds.push_back(SqlValue::text(run_id));
  for (size_t i = 0; i < from.size(); ++i) {
    text += i == 0 ? "?" : ", ?";
    binds.push_back(SqlValue::text(from[i]));
  }
  text += ") AND ";
  text += kNamespaceFilter;
  binds.push_back(namespace_value(scope));
  binds.push_back(namespace_value(scope));
  return make(d, std::move(text), std::move(binds));
}

// The by-id read also applies the scope filter, so a run of another namespace reads as absent.
sql::Statement select_workflow_runs_by_id(Dialect d, std::string_view run_id, const NamespaceScope& scope) {
  std::string text = "SELECT ";
  text += kRunColumns;
  text += " FROM workflow_runs WHERE id = ? AND ";
  text += kNamespaceFilter;
  return make(d, std::move(text), {SqlValue::text(run_id), namespace_value(scope), namespace_value(scope)});
}

sql::Statement select_workflow_runs_by_parent(Dialect d, std::string_view parent_run_id,
                                              const NamespaceScope& scope) {
  std::string text = "SELECT ";
  text += kRunColumns;
  text += " FROM workflow_runs WHERE parent_run_id = ? AND ";
  text += kNamespaceFilter;
  return make(d, std::move(text),
              {SqlValue::text(parent_run_id), namespace_value(scope), namespace_value(scope)});
}

// Offset paging over the shared head; a run inserted between two page reads shifts the later pages
// by one.
sql::Statement select_workflow_runs_page(Dialect d, const WorkflowRunsFilter& filter,
                                         const NamespaceScope& scope, int64_t limit, int64_t offset) {
  std::vector<SqlValue> binds;
  std::string text = listing_head(filter, scope, binds);
  // The id breaks ties of created_at, so consecutive pages neither repeat
  // nor skip runs created at the same instant.
  text += filter.definition_name ? " ORDER BY r.created_at DESC, r.id DESC"
                                 : " ORDER BY created_at DESC, id DESC";
  text += " LIMIT ? OFFSET ?";
  binds.push_back(SqlValue::int64(limit));
  binds.push_back(SqlValue::int64(offset));
  return make(d, std::move(text), std::move(binds));
}

// Keyset paging: the page starts strictly after the cursor's (created_at, id) in descending order.
// Example: cursor 1000 and r5 keep runs created before 1000, and those at 1000 whose id sorts
// below r5.
sql::Statement select_workflow_runs_after(Dialect d, const WorkflowRunsFilter& filter,
                                          const NamespaceScope& scope, int64_t limit,
                                          const std::optional<KeysetCursor>& cursor) {
  std::vector<SqlValue> binds;
  std::string text = listing_head(filter, scope, binds);
  if (filter.definition_name) {
    text +=
        " AND (r.created_at < ? OR (r.created_at = ? AND r.id < ?)) ORDER BY r.created_at DESC, r.id DESC";
  } else {
    text += " AND (created_at < ? OR (created_at = ? AND id < ?)) ORDER BY created_at DESC, id DESC";
  }
  text += " LIMIT ?";
  // Without a cursor every run created before the largest instant qualifies.
  const int64_t created_at = cursor ? cursor->millis : std::numeric_limits<int64_t>::max();
  binds.push_back(SqlValue::int64(created_at));
  binds.push_back(SqlValue::int64(created_at));
  binds.push_back(SqlValue::text(cursor ? cursor->id : std::string()));
  binds.push_back(SqlValue::int64(limit));
  return make(d, std::move(text), std::move(binds));
}

sql::Statement select_workflow_nodes_by_name(Dialect d, std::string_view run_id, std::string_view node_name) {
  return make(d, select_nodes_where("run_id = ? AND node_name = ?"),
              {SqlValue::text(run_id), SqlValue::text(node_name)});
}

sql::Statement select_workflow_nodes_by_run(Dialect d, std::string_view run_id) {
  return make(d, select_nodes_where("run_id = ?"), {SqlValue::text(run_id)});
}

// Binds prefix twice, once for its length and once for the comparison; an empty prefix has length
// 0 and so matches every node of the run.
sql::Statement select_workflow_nodes_by_prefix(Dialect d, std::string_view run_id, std::string_view prefix) {
  // An exact comparison of the name's first characters, the same on both
  // stores: LIKE would read "%" and "_" in the prefix as wildcards, ignore
  // ASCII case on SQLite and take "\" as its escape on PostgreSQL.
  return make(d, select_nodes_where("run_id = ? AND substr(node_name, 1, length(?)) = ?"),
              {SqlValue::text(run_id), SqlValue::text(prefix), SqlValue::text(prefix)});
}

sql::Statement select_workflow_definitions_by_version(Dialect d, std::string_view name, int32_t version) {
  return make(d, select_definitions_where("name = ? AND version = ?"),
              {SqlValue::text(name), SqlValue::int32(version)});
}

// The highest version of the name, or no row when the name has no definition.
sql::Statement select_workflow_definitions_latest(Dialect d, std::string_view name) {
  return make(d, select_definitions_where("name = ? ORDER BY version DESC LIMIT 1"), {SqlValue::text(name)});
}

sql::Statement select_workflow_definitions_by_id(Dialect d, std::string_view id) {
  return make(d, select_definitions_where("id = ?"), {SqlValue::text(id)});
}

}  // namespace tarvel::statements
