/*
 * Implements the refusing workflow family: every workflow run, node and definition operation shown
 * here throws the configuration error built by refuse_on_redis before it reads or writes anything
 * on the store. refuse_on_redis is the one place that formats the message, and each override
 * passes its own method name as a literal so the error names the exact call a caller reached.
 * Because the header declares refuse_on_redis [[noreturn]], the overrides that return optional,
 * vector or bool can end without a return statement. A class that builds part of the family on
 * Redis derives from RefusingWorkflowOps, overrides what it builds and inherits these throws for
 * the rest.
 */
#include "storage/redis_ops/refusing_families.h"

#include <fmt/format.h>

#include "common/error.h"

namespace tarvel {

// Formats "{operation} is not available on the Redis store yet" and throws it as
// QueueError::config, so a caller sees a configuration error rather than an empty or false result.
// It never returns normally, which is what lets the value-returning overrides below omit a return.
void refuse_on_redis(std::string_view operation) {
  throw QueueError::config(fmt::format("{} is not available on the Redis store yet", operation));
}

// Throws instead of returning nullopt, so the refusal cannot be confused with "no run with this id
// in this scope".
std::optional<WorkflowRun> RefusingWorkflowOps::get_workflow_run(std::string_view run_id,
                                                                 const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_run");
}

std::vector<WorkflowRun> RefusingWorkflowOps::get_child_workflow_runs(std::string_view parent_run_id,
                                                                      const NamespaceScope& scope) const {
  refuse_on_redis("get_child_workflow_runs");
}

// Both paging styles refuse, the offset form here and the keyset-cursor form below, so a caller
// gets the same error whichever one it uses.
std::vector<WorkflowRun> RefusingWorkflowOps::list_workflow_runs(const WorkflowRunFilter& filter,
                                                                 int64_t limit, int64_t offset,
                                                                 const NamespaceScope& scope) const {
  refuse_on_redis("list_workflow_runs");
}

std::vector<WorkflowRun> RefusingWorkflowOps::list_workflow_runs_after(
    const WorkflowRunFilter& filter, int64_t limit, const std::optional<KeysetCursor>& cursor,
    const NamespaceScope& scope) const {
  refuse_on_redis("list_workflow_runs_after");
}

// The throw comes before any key is touched, so a refused write leaves nothing partly stored on
// Redis.
void RefusingWorkflowOps::insert_workflow_run(const WorkflowRun& run, const NamespaceScope& scope) const {
  refuse_on_redis("insert_workflow_run");
}

void RefusingWorkflowOps::update_workflow_run_state(std::string_view run_id, WorkflowState state,
                                                    const std::optional<std::string>& error,
                                                    const NamespaceScope& scope) const {
  refuse_on_redis("update_workflow_run_state");
}

void RefusingWorkflowOps::set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at,
                                                        const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_run_completed_at");
}

std::optional<WorkflowNode> RefusingWorkflowOps::get_workflow_node(std::string_view run_id,
                                                                   std::string_view node_name,
                                                                   const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_node");
}

std::vector<WorkflowNode> RefusingWorkflowOps::get_workflow_nodes(std::string_view run_id,
                                                                  const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_nodes");
}

std::vector<WorkflowNode> RefusingWorkflowOps::get_workflow_nodes_with_prefix(
    std::string_view run_id, std::string_view prefix, const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_nodes_with_prefix");
}

void RefusingWorkflowOps::insert_workflow_node(const WorkflowNode& node, const NamespaceScope& scope) const {
  refuse_on_redis("insert_workflow_node");
}

// A batch refuses as a whole with one error; no node of the vector is written.
void RefusingWorkflowOps::insert_workflow_node_batch(const std::vector<WorkflowNode>& nodes,
                                                     const NamespaceScope& scope) const {
  refuse_on_redis("insert_workflow_node_batch");
}

void RefusingWorkflowOps::set_workflow_node_job_id(std::string_view run_id, std::string_view node_name,
                                                   std::string_view job_id,
                                                   const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_job_id");
}

void RefusingWorkflowOps::fail_workflow_node(std::string_view run_id, std::string_view node_name,
                                             std::string_view error, const NamespaceScope& scope) const {
  refuse_on_redis("fail_workflow_node");
}

void RefusingWorkflowOps::set_workflow_node_running(std::string_view run_id, std::string_view node_name,
                                                    int64_t started_at, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_running");
}

void RefusingWorkflowOps::complete_workflow_node(std::string_view run_id, std::string_view node_name,
                                                 int64_t completed_at,
                                                 const std::optional<std::string>& result_hash,
                                                 const NamespaceScope& scope) const {
  refuse_on_redis("complete_workflow_node");
}

void RefusingWorkflowOps::set_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                                   NodeStatus status, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_status");
}

void RefusingWorkflowOps::set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                                        int64_t completed_at,
                                                        const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_compensated");
}

void RefusingWorkflowOps::set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                                          int32_t count, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_fan_out_count");
}

void RefusingWorkflowOps::set_workflow_node_compensating(std::string_view run_id, std::string_view node_name,
                                                         std::string_view compensation_job_id,
                                                         int64_t started_at,
                                                         const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_compensating");
}

void RefusingWorkflowOps::set_workflow_node_compensation_failed(std::string_view run_id,
                                                                std::string_view node_name,
                                                                std::string_view error, int64_t completed_at,
                                                                const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_compensation_failed");
}

// Throws instead of returning a bool, so the refusal is never read as either answer of the fan-out
// finalization.
bool RefusingWorkflowOps::finalize_fan_out_node(std::string_view run_id, std::string_view node_name,
                                                bool succeeded, const std::optional<std::string>& error,
                                                int64_t completed_at, const NamespaceScope& scope) const {
  refuse_on_redis("finalize_fan_out_node");
}

// Definition lookups take no NamespaceScope, unlike the run and node methods, but refuse the same
// way whether or not a version is given.
std::optional<WorkflowDefinition> RefusingWorkflowOps::get_workflow_definition_by_name(
    std::string_view name, std::optional<int32_t> version) const {
  refuse_on_redis("get_workflow_definition_by_name");
}

std::optional<WorkflowDefinition> RefusingWorkflowOps::get_workflow_definition(std::string_view id) const {
  refuse_on_redis("get_workflow_definition");
}

// Throws rather than returning false, so the refusal cannot be read as either outcome of the
// insert.
bool RefusingWorkflowOps::insert_workflow_definition(const WorkflowDefinition& definition) const {
  refuse_on_redis("insert_workflow_definition");
}

}  // namespace tarvel
