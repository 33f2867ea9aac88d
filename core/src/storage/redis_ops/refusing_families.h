// The families the Redis store does not have yet: one class per family
// whose every operation refuses with the config error "{operation} is not
// available on the Redis store yet". This file is the one place that
// writes that text.
//
// A family built on Redis in parts derives its class from the family's
// refusing class and overrides what is built; once the family is whole
// its refusing class goes, and the compiler lists anything still missing.
#pragma once

#include <string_view>

#include "storage/ops/families.h"

namespace tarvel {

// Throws QueueError::config("{operation} is not available on the Redis
// store yet").
[[noreturn]] void refuse_on_redis(std::string_view operation);

// Implements WorkflowOps by giving each method declared below a body that calls refuse_on_redis,
// so every call made through this class throws the config error instead of reaching Redis. A
// family built on Redis in parts derives from it, overrides only the methods it has built and
// inherits the refusals for the rest.
class RefusingWorkflowOps : public WorkflowOps {
 public:
  // Run reads are addressed by run id, or by parent run id for child runs, within the caller's
  // NamespaceScope.
  std::optional<WorkflowRun> get_workflow_run(std::string_view run_id,
                                              const NamespaceScope& scope) const override;
  std::vector<WorkflowRun> get_child_workflow_runs(std::string_view parent_run_id,
                                                   const NamespaceScope& scope) const override;
  // Two listing forms take the same WorkflowRunFilter: one pages by limit and offset, the other by
  // limit and an optional KeysetCursor.
  std::vector<WorkflowRun> list_workflow_runs(const WorkflowRunFilter& filter, int64_t limit, int64_t offset,
                                              const NamespaceScope& scope) const override;
  std::vector<WorkflowRun> list_workflow_runs_after(const WorkflowRunFilter& filter, int64_t limit,
                                                    const std::optional<KeysetCursor>& cursor,
                                                    const NamespaceScope& scope) const override;
  // Run writes: insert, state change with an optional error text, and the completion time.
  void insert_workflow_run(const WorkflowRun& run, const NamespaceScope& scope) const override;
  void update_workflow_run_state(std::string_view run_id, WorkflowState state,
                                 const std::optional<std::string>& error,
                                 const NamespaceScope& scope) const override;
  void set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at,
                                     const NamespaceScope& scope) const override;
  // Node operations are addressed by run id plus node name, or by a name prefix for the prefix
  // read.
  std::optional<WorkflowNode> get_workflow_node(std::string_view run_id, std::string_view node_name,
                                                const NamespaceScope& scope) const override;
  std::vector<WorkflowNode> get_workflow_nodes(std::string_view run_id,
                                               const NamespaceScope& scope) const override;
  std::vector<WorkflowNode> get_workflow_nodes_with_prefix(std::string_view run_id, std::string_view prefix,
                                                           const NamespaceScope& scope) const override;
  // Node writes: single insert, batch insert over a vector, and the per-field setters that follow.
  void insert_workflow_node(const WorkflowNode& node, const NamespaceScope& scope) const override;
  void insert_workflow_node_batch(const std::vector<WorkflowNode>& nodes,
                                  const NamespaceScope& scope) const override;
  void set_workflow_node_job_id(std::string_view run_id, std::string_view node_name, std::string_view job_id,
                                const NamespaceScope& scope) const override;
  void fail_workflow_node(std::string_view run_id, std::string_view node_name, std::string_view error,
                          const NamespaceScope& scope) const override;
  // Running, completed, compensating, compensated and compensation-failed setters each take the
  // timestamp for the transition they record.
  void set_workflow_node_running(std::string_view run_id, std::string_view node_name, int64_t started_at,
                                 const NamespaceScope& scope) const override;
  void complete_workflow_node(std::string_view run_id, std::string_view node_name, int64_t completed_at,
                              const std::optional<std::string>& result_hash,
                              const NamespaceScope& scope) const override;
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
  // The only node write that returns a value, a bool; the refusing body throws before producing
  // it.
  bool finalize_fan_out_node(std::string_view run_id, std::string_view node_name, bool succeeded,
                             const std::optional<std::string>& error, int64_t completed_at,
                             const NamespaceScope& scope) const override;
  // Definition methods carry no NamespaceScope; the by-name lookup takes an optional version.
  std::optional<WorkflowDefinition> get_workflow_definition_by_name(
      std::string_view name, std::optional<int32_t> version) const override;
  std::optional<WorkflowDefinition> get_workflow_definition(std::string_view id) const override;
  // Returns bool like finalize_fan_out_node; here too the refusal is a throw, never false.
  bool insert_workflow_definition(const WorkflowDefinition& definition) const override;
};

}  // namespace tarvel
