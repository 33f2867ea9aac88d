// The workflow store on Redis: definitions, runs and nodes as hashes under
// the store's prefix, with sorted-set indexes of runs and definition
// versions, a node-name set per run and a child-run set per parent (the
// keys and their invariants: key_space.h WORKFLOWS; the field encoding,
// read rules and errors: workflow_fields.h).
//
// The contract is WorkflowOps (storage/ops/workflows.h); where this store
// answers otherwise than the SQL stores:
//   - a definition name in the run listings selects only the runs of the
//     name's highest version;
//   - inserting a run or a node over an existing id writes the given fields
//     over the stored hash (fields the new record lacks keep their values)
//     instead of failing; a store with a namespace refuses a run id stored
//     outside it with "workflow run id already taken: {}";
//   - completing a node without a result hash keeps the stored one, and the
//     fan-out finish of a succeeded parent deletes its "error".
//
// Namespace visibility goes by the run hash's "namespace" field: readers
// drop runs whose field is missing or another; updates and inserts run the
// namespace test (workflow_fields.h) first, on the operation's connection.
//
// Atomic on the server: each insert (one MULTI/EXEC), each node setter (the
// guarded update script), the fan-out finish, the run state update and
// transition, and the definition insert (one script each). The namespace
// test and the write it guards are not atomic together; a run's namespace
// never changes.
//
// Each operation opens one connection and closes it when it returns; failures
// are the Other kind with the Redis client's text, or Serialization for a
// hash that does not read.
//
// Thread safety: immutable; any thread, concurrently.
#pragma once

#include "storage/ops/workflows.h"
#include "storage/redis/store.h"

namespace tarvel {

class RedisWorkflowOps final : public WorkflowOps {
 public:
  explicit RedisWorkflowOps(RedisStore store) : store_(std::move(store)) {}

  // ---- runs (workflows.cpp, workflow_run_updates.cpp) ----------------------------------------

  std::optional<WorkflowRun> get_workflow_run(std::string_view run_id,
                                              const NamespaceScope& scope) const override;
  std::vector<WorkflowRun> get_child_workflow_runs(std::string_view parent_run_id,
                                                   const NamespaceScope& scope) const override;
  // Filters before it pages: reads the chosen index newest first in chunks,
  // keeps the runs that exist, are visible and match the state, skips
  // `offset` of them and stops at `limit` (a limit of 0 or less: no bound).
  std::vector<WorkflowRun> list_workflow_runs(const WorkflowRunFilter& filter, int64_t limit, int64_t offset,
                                              const NamespaceScope& scope) const override;
  std::vector<WorkflowRun> list_workflow_runs_after(const WorkflowRunFilter& filter, int64_t limit,
                                                    const std::optional<KeysetCursor>& cursor,
                                                    const NamespaceScope& scope) const override;
  void insert_workflow_run(const WorkflowRun& run, const NamespaceScope& scope) const override;
  void update_workflow_run_state(std::string_view run_id, WorkflowState state,
                                 const std::optional<std::string>& error,
                                 const NamespaceScope& scope) const override;
  void set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at,
                                     const NamespaceScope& scope) const override;
  bool transition_workflow_run(std::string_view run_id, const WorkflowRunTransition& transition,
                               const NamespaceScope& scope) const override;

  // ---- nodes (workflows.cpp, workflow_nodes.cpp) ---------------------------------------------

  std::optional<WorkflowNode> get_workflow_node(std::string_view run_id, std::string_view node_name,
                                                const NamespaceScope& scope) const override;
  std::vector<WorkflowNode> get_workflow_nodes(std::string_view run_id,
                                               const NamespaceScope& scope) const override;
  std::vector<WorkflowNode> get_workflow_nodes_with_prefix(std::string_view run_id, std::string_view prefix,
                                                           const NamespaceScope& scope) const override;
  void insert_workflow_node(const WorkflowNode& node, const NamespaceScope& scope) const override;
  void insert_workflow_node_batch(const std::vector<WorkflowNode>& nodes,
                                  const NamespaceScope& scope) const override;
  void set_workflow_node_job_id(std::string_view run_id, std::string_view node_name, std::string_view job_id,
                                const NamespaceScope& scope) const override;
  void set_workflow_node_job_ids(std::string_view run_id, const std::vector<NodeJobId>& node_jobs,
                                 const NamespaceScope& scope) const override;
  void fail_workflow_node(std::string_view run_id, std::string_view node_name, std::string_view error,
                          const NamespaceScope& scope) const override;
  void set_workflow_node_running(std::string_view run_id, std::string_view node_name, int64_t started_at,
                                 const NamespaceScope& scope) const override;
  void set_workflow_nodes_running(std::string_view run_id, const std::vector<std::string>& node_names,
                                  int64_t started_at, const NamespaceScope& scope) const override;
  void complete_workflow_node(std::string_view run_id, std::string_view node_name, int64_t completed_at,
                              const std::optional<std::string>& result_hash,
                              const NamespaceScope& scope) const override;
  void fail_workflow_nodes(std::string_view run_id, const std::vector<NodeFailure>& failures,
                           const NamespaceScope& scope) const override;
  void complete_workflow_nodes(std::string_view run_id, const std::vector<NodeCompletion>& completions,
                               int64_t completed_at, const NamespaceScope& scope) const override;
  void set_workflow_node_status(std::string_view run_id, std::string_view node_name, NodeStatus status,
                                const NamespaceScope& scope) const override;
  void set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                     int64_t completed_at, const NamespaceScope& scope) const override;
  void set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name, int32_t count,
                                       const NamespaceScope& scope) const override;
  void set_workflow_node_compensating(std::string_view run_id, std::string_view node_name,
                                      std::string_view compensation_job_id, int64_t started_at,
                                      const NamespaceScope& scope) const override;
  void set_workflow_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                             std::string_view error, int64_t completed_at,
                                             const NamespaceScope& scope) const override;
  bool finalize_fan_out_node(std::string_view run_id, std::string_view node_name, bool succeeded,
                             const std::optional<std::string>& error, int64_t completed_at,
                             const NamespaceScope& scope) const override;

  // ---- definitions (workflow_definitions.cpp) ------------------------------------------------

  std::optional<WorkflowDefinition> get_workflow_definition_by_name(
      std::string_view name, std::optional<int32_t> version) const override;
  std::optional<WorkflowDefinition> get_workflow_definition(std::string_view id) const override;
  bool insert_workflow_definition(const WorkflowDefinition& definition) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
