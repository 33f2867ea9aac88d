// Runs and node reads on Redis, and the guarded node-field update.
#include "storage/redis_ops/workflows.h"

#include "storage/redis_ops/refusing_families.h"
#include "storage/redis_ops/workflow_fields.h"

namespace tarvel {

std::optional<WorkflowRun> RedisWorkflowOps::get_workflow_run(std::string_view run_id,
                                                              const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_run");
}

std::vector<WorkflowRun> RedisWorkflowOps::list_workflow_runs(const WorkflowRunFilter& filter, int64_t limit,
                                                              int64_t offset, const NamespaceScope& scope) const {
  refuse_on_redis("list_workflow_runs");
}

void RedisWorkflowOps::insert_workflow_run(const WorkflowRun& run, const NamespaceScope& scope) const {
  refuse_on_redis("insert_workflow_run");
}

std::optional<WorkflowNode> RedisWorkflowOps::get_workflow_node(std::string_view run_id,
                                                                std::string_view node_name,
                                                                const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_node");
}

std::vector<WorkflowNode> RedisWorkflowOps::get_workflow_nodes(std::string_view run_id,
                                                               const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_nodes");
}

std::vector<WorkflowNode> RedisWorkflowOps::get_workflow_nodes_with_prefix(std::string_view run_id,
                                                                           std::string_view prefix,
                                                                           const NamespaceScope& scope) const {
  refuse_on_redis("get_workflow_nodes_with_prefix");
}

void RedisWorkflowOps::set_workflow_node_job_id(std::string_view run_id, std::string_view node_name,
                                                std::string_view job_id, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_job_id");
}

void RedisWorkflowOps::set_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                                NodeStatus status, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_status");
}

}  // namespace tarvel
