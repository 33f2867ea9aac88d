// The SQL stores' side of WorkflowOps (storage/ops/workflows.h), written
// once for SQLite and PostgreSQL over `workflow_definitions`,
// `workflow_runs` and `workflow_nodes` (statements/workflow_statements.h).
//
// Each operation runs its statement on its own pooled connection and
// commits on its own; the batch insert alone opens a transaction (the
// store's write transaction: BEGIN IMMEDIATE on SQLite), on one connection,
// with its INSERT prepared once.
//
// Namespaces: run readers and run updates carry the namespace filter in
// their statement. Node operations first make the run namespace check
// (sql_run_outside_namespace) on a connection of its own, given back
// before the operation's statement takes another; the node statements
// themselves name no namespace. Definitions have none.
//
// finalize_fan_out_node decides in one guarded UPDATE; the database orders
// concurrent ones for a node, and only the first changes the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/workflow_records.h"
#include "storage/ops/workflows.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// True when the caller has a namespace and no run of that id is stored
// under it (missing, of another namespace, or of none). Without a
// namespace false at once, with no connection taken.
bool sql_run_outside_namespace(const SqlStore& store, std::string_view run_id, const NamespaceScope& scope);

std::optional<WorkflowRun> sql_get_workflow_run(const SqlStore& store, std::string_view run_id,
                                                const NamespaceScope& scope);
std::vector<WorkflowRun> sql_get_child_workflow_runs(const SqlStore& store, std::string_view parent_run_id,
                                                     const NamespaceScope& scope);
std::vector<WorkflowRun> sql_list_workflow_runs(const SqlStore& store, const WorkflowRunFilter& filter,
                                                int64_t limit, int64_t offset, const NamespaceScope& scope);
std::vector<WorkflowRun> sql_list_workflow_runs_after(const SqlStore& store, const WorkflowRunFilter& filter,
                                                      int64_t limit,
                                                      const std::optional<KeysetCursor>& cursor,
                                                      const NamespaceScope& scope);
void sql_insert_workflow_run(const SqlStore& store, const WorkflowRun& run, const NamespaceScope& scope);
void sql_update_workflow_run_state(const SqlStore& store, std::string_view run_id, WorkflowState state,
                                   const std::optional<std::string>& error, const NamespaceScope& scope);
void sql_set_workflow_run_completed_at(const SqlStore& store, std::string_view run_id, int64_t completed_at,
                                       const NamespaceScope& scope);
bool sql_transition_workflow_run(const SqlStore& store, std::string_view run_id,
                                 const WorkflowRunTransition& transition, const NamespaceScope& scope);

std::optional<WorkflowNode> sql_get_workflow_node(const SqlStore& store, std::string_view run_id,
                                                  std::string_view node_name, const NamespaceScope& scope);
std::vector<WorkflowNode> sql_get_workflow_nodes(const SqlStore& store, std::string_view run_id,
                                                 const NamespaceScope& scope);
std::vector<WorkflowNode> sql_get_workflow_nodes_with_prefix(const SqlStore& store, std::string_view run_id,
                                                             std::string_view prefix,
                                                             const NamespaceScope& scope);
void sql_insert_workflow_node(const SqlStore& store, const WorkflowNode& node, const NamespaceScope& scope);
void sql_insert_workflow_node_batch(const SqlStore& store, const std::vector<WorkflowNode>& nodes,
                                    const NamespaceScope& scope);

void sql_set_workflow_node_job_id(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                                  std::string_view job_id, const NamespaceScope& scope);
void sql_set_workflow_node_job_ids(const SqlStore& store, std::string_view run_id,
                                   const std::vector<NodeJobId>& node_jobs, const NamespaceScope& scope);
void sql_fail_workflow_node(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                            std::string_view error, const NamespaceScope& scope);
void sql_set_workflow_node_running(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                                   int64_t started_at, const NamespaceScope& scope);
void sql_set_workflow_nodes_running(const SqlStore& store, std::string_view run_id,
                                    const std::vector<std::string>& node_names, int64_t started_at,
                                    const NamespaceScope& scope);
void sql_complete_workflow_node(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                                int64_t completed_at, const std::optional<std::string>& result_hash,
                                const NamespaceScope& scope);
void sql_complete_workflow_nodes(const SqlStore& store, std::string_view run_id,
                                 const std::vector<NodeCompletion>& completions, int64_t completed_at,
                                 const NamespaceScope& scope);
void sql_fail_workflow_nodes(const SqlStore& store, std::string_view run_id,
                             const std::vector<NodeFailure>& failures, const NamespaceScope& scope);
void sql_set_workflow_node_status(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                                  NodeStatus status, const NamespaceScope& scope);
void sql_set_workflow_node_compensated(const SqlStore& store, std::string_view run_id,
                                       std::string_view node_name, int64_t completed_at,
                                       const NamespaceScope& scope);
void sql_set_workflow_node_fan_out_count(const SqlStore& store, std::string_view run_id,
                                         std::string_view node_name, int32_t count,
                                         const NamespaceScope& scope);
void sql_set_workflow_node_compensating(const SqlStore& store, std::string_view run_id,
                                        std::string_view node_name, std::string_view compensation_job_id,
                                        int64_t started_at, const NamespaceScope& scope);
void sql_set_workflow_node_compensation_failed(const SqlStore& store, std::string_view run_id,
                                               std::string_view node_name, std::string_view error,
                                               int64_t completed_at, const NamespaceScope& scope);
bool sql_finalize_fan_out_node(const SqlStore& store, std::string_view run_id, std::string_view node_name,
                               bool succeeded, const std::optional<std::string>& error, int64_t completed_at,
                               const NamespaceScope& scope);

std::optional<WorkflowDefinition> sql_get_workflow_definition_by_name(const SqlStore& store,
                                                                      std::string_view name,
                                                                      std::optional<int32_t> version);
std::optional<WorkflowDefinition> sql_get_workflow_definition(const SqlStore& store, std::string_view id);
bool sql_insert_workflow_definition(const SqlStore& store, const WorkflowDefinition& definition);

}  // namespace tarvel
