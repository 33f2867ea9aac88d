// The statements of the workflow store over `workflow_definitions`,
// `workflow_runs` and `workflow_nodes`.
//
// Unlike the job statements these are fixed texts, not made by the
// statement builder: each is written once with "?" placeholders (the
// SQLite form) and numbered "$1", "$2", ... for PostgreSQL
// (sql/placeholders.h). Tables and columns are named bare; a PostgreSQL
// connection finds them through its search path. Every bind carries its
// SQL type, NULLs included.
//
// The namespace filter "(CAST(? AS TEXT) IS NULL OR namespace = ?)" binds
// the store's namespace twice, as text, NULL without one: a store without
// a namespace sees every run, one with a namespace exactly the runs stored
// under it (never a run stored without one).
//
// Texts are a contract (golden tests pin them in both forms); the makers
// are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/workflow_records.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

// The row forms (model/workflow_records.h) are read in the order of the
// select lists below, which is their field order.
template <>
struct RowLayout<WorkflowDefinitionRow> {
  static constexpr auto columns() {
    using R = WorkflowDefinitionRow;
    return std::tuple{&R::id, &R::name, &R::version, &R::dag_data, &R::step_metadata, &R::created_at};
  }
};

template <>
struct RowLayout<WorkflowRunRow> {
  static constexpr auto columns() {
    using R = WorkflowRunRow;
    return std::tuple{
        &R::id,    &R::definition_id, &R::params,           &R::state,     &R::started_at, &R::completed_at,
        &R::error, &R::parent_run_id, &R::parent_node_name, &R::created_at};
  }
};

template <>
struct RowLayout<WorkflowNodeRow> {
  static constexpr auto columns() {
    using R = WorkflowNodeRow;
    return std::tuple{&R::id,
                      &R::run_id,
                      &R::node_name,
                      &R::job_id,
                      &R::status,
                      &R::result_hash,
                      &R::fan_out_count,
                      &R::started_at,
                      &R::completed_at,
                      &R::error,
                      &R::compensation_job_id,
                      &R::compensation_started_at,
                      &R::compensation_completed_at,
                      &R::compensation_error};
  }
};

}  // namespace tarvel::sql

namespace tarvel::statements {

// The run namespace check: column n counts the runs of that id stored
// under `namespace_`.
sql::Statement count_workflow_runs_in_namespace(sql::Dialect d, std::string_view run_id,
                                                std::string_view namespace_);

// ---- inserts ----------------------------------------------------------------------------

// A run with every field, stored under the caller's namespace (NULL
// without one).
sql::Statement insert_workflow_runs(sql::Dialect d, const WorkflowRun& run, const NamespaceScope& scope);
// A node with every field.
sql::Statement insert_workflow_nodes(sql::Dialect d, const WorkflowNode& node);
// A definition with its step metadata already written as JSON text.
sql::Statement insert_workflow_definitions(sql::Dialect d, const WorkflowDefinition& definition,
                                           std::string step_metadata);

// ---- node updates -----------------------------------------------------------------------

// The nine updates of one node, found by run id and node name. Each sets
// its columns from the values it is given first (their types in the
// table of workflow_statements.cpp), then binds the run id and the node
// name; none looks at the node's current status.
enum class WorkflowNodeUpdate : uint8_t {
  JobId,         // job_id = ?                                 (text)
  Fail,          // status 'failed', error = ?                 (text)
  Running,       // status 'running', started_at = ?           (int8)
  Complete,      // status 'completed', completed_at = ?, result_hash = ?  (int8, text or NULL)
  Status,        // status = ?                                 (text)
  Compensated,   // status 'compensated', compensation_completed_at = ?    (int8)
  FanOutCount,   // fan_out_count = ?, status 'running'        (int4)
  Compensating,  // status 'compensating', compensation_job_id = ?, compensation_started_at = ? (text, int8)
  CompensationFailed,  // status 'compensation_failed', compensation_completed_at = ?, compensation_error = ?
                       // (int8, text)
};

// Precondition: `values` match the update's leading binds in number and type.
sql::Statement update_workflow_nodes(sql::Dialect d, WorkflowNodeUpdate update,
                                     std::vector<sql::SqlValue> values, std::string_view run_id,
                                     std::string_view node_name);

// update_workflow_nodes followed by " RETURNING node_name": a row when the
// node changed, none when it is missing. Batches of updates run as one
// pipelined round trip read for which of their nodes changed. `open_only`
// adds " AND status IN ('pending', 'running')" before the RETURNING: a node
// that has ended is not changed either.
sql::Statement update_workflow_nodes_returning_name(sql::Dialect d, WorkflowNodeUpdate update,
                                                   std::vector<sql::SqlValue> values, std::string_view run_id,
                                                   std::string_view node_name, bool open_only = false);

// The completion of a fan-out parent, only while its status is not
// completed, failed, skipped or cache_hit: completed with completed_at
// when `succeeded`, else failed with `error` (no completed_at).
sql::Statement update_workflow_nodes_finalize_completed(sql::Dialect d, std::string_view run_id,
                                                        std::string_view node_name, int64_t completed_at);
sql::Statement update_workflow_nodes_finalize_failed(sql::Dialect d, std::string_view run_id,
                                                     std::string_view node_name, std::string_view error);

// ---- run updates ------------------------------------------------------------------------

sql::Statement update_workflow_runs_state(sql::Dialect d, std::string_view run_id, std::string_view state,
                                          const std::optional<std::string>& error,
                                          const NamespaceScope& scope);
sql::Statement update_workflow_runs_completed_at(sql::Dialect d, std::string_view run_id,
                                                 int64_t completed_at, const NamespaceScope& scope);
// The guarded state change: state and error, and completed_at when given,
// only while the state is one of `from` (their stored names):
//   UPDATE workflow_runs SET state = ?, error = ?, completed_at = ? WHERE id = ?
//   AND state IN (?, ...) AND <namespace filter>
// Precondition: `from` is not empty.
sql::Statement update_workflow_runs_transition(sql::Dialect d, std::string_view run_id,
                                               const std::vector<std::string_view>& from, std::string_view to,
                                               const std::optional<std::string>& error,
                                               std::optional<int64_t> completed_at,
                                               const NamespaceScope& scope);

// ---- reads ------------------------------------------------------------------------------

// Runs select the ten run columns, nodes the fourteen node columns, and
// definitions the six definition columns, each in record order.
sql::Statement select_workflow_runs_by_id(sql::Dialect d, std::string_view run_id,
                                          const NamespaceScope& scope);
sql::Statement select_workflow_runs_by_parent(sql::Dialect d, std::string_view parent_run_id,
                                              const NamespaceScope& scope);

// The filters of the two run listings. A definition name joins each run to
// its definition (every version of the name). `owned_only`: the runs of
// exactly the scope's namespace, none included.
struct WorkflowRunsFilter {
  std::optional<std::string> definition_name;
  std::optional<std::string> state;  // a state's stored name
  bool owned_only = false;
};

// Newest created_at first, then id descending; `limit` rows after `offset`.
sql::Statement select_workflow_runs_page(sql::Dialect d, const WorkflowRunsFilter& filter,
                                         const NamespaceScope& scope, int64_t limit, int64_t offset);
// The same order, strictly after the cursor (created_at, run id); without
// one from the start.
sql::Statement select_workflow_runs_after(sql::Dialect d, const WorkflowRunsFilter& filter,
                                          const NamespaceScope& scope, int64_t limit,
                                          const std::optional<KeysetCursor>& cursor);

sql::Statement select_workflow_nodes_by_name(sql::Dialect d, std::string_view run_id,
                                             std::string_view node_name);
sql::Statement select_workflow_nodes_by_run(sql::Dialect d, std::string_view run_id);
// The nodes whose name begins with `prefix`, compared exactly (no
// wildcard, case matters) on both stores.
sql::Statement select_workflow_nodes_by_prefix(sql::Dialect d, std::string_view run_id,
                                               std::string_view prefix);

sql::Statement select_workflow_definitions_by_version(sql::Dialect d, std::string_view name, int32_t version);
// The highest version of the name.
sql::Statement select_workflow_definitions_latest(sql::Dialect d, std::string_view name);
sql::Statement select_workflow_definitions_by_id(sql::Dialect d, std::string_view id);

}  // namespace tarvel::statements
