// Node inserts, the node setters and the fan-out finish on Redis.
#include "storage/redis_ops/workflows.h"

#include "storage/redis_ops/refusing_families.h"
#include "storage/redis_ops/workflow_fields.h"

namespace tarvel {

void RedisWorkflowOps::insert_workflow_node(const WorkflowNode& node, const NamespaceScope& scope) const {
  refuse_on_redis("insert_workflow_node");
}

void RedisWorkflowOps::insert_workflow_node_batch(const std::vector<WorkflowNode>& nodes,
                                                  const NamespaceScope& scope) const {
  refuse_on_redis("insert_workflow_node_batch");
}

void RedisWorkflowOps::fail_workflow_node(std::string_view run_id, std::string_view node_name,
                                          std::string_view error, const NamespaceScope& scope) const {
  refuse_on_redis("fail_workflow_node");
}

void RedisWorkflowOps::set_workflow_node_running(std::string_view run_id, std::string_view node_name,
                                                 int64_t started_at, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_running");
}

void RedisWorkflowOps::complete_workflow_node(std::string_view run_id, std::string_view node_name,
                                              int64_t completed_at, const std::optional<std::string>& result_hash,
                                              const NamespaceScope& scope) const {
  refuse_on_redis("complete_workflow_node");
}

void RedisWorkflowOps::set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                                     int64_t completed_at, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_compensated");
}

void RedisWorkflowOps::set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                                       int32_t count, const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_fan_out_count");
}

void RedisWorkflowOps::set_workflow_node_compensating(std::string_view run_id, std::string_view node_name,
                                                      std::string_view compensation_job_id, int64_t started_at,
                                                      const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_compensating");
}

void RedisWorkflowOps::set_workflow_node_compensation_failed(std::string_view run_id,
                                                             std::string_view node_name,
                                                             std::string_view error, int64_t completed_at,
                                                             const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_node_compensation_failed");
}

bool RedisWorkflowOps::finalize_fan_out_node(std::string_view run_id, std::string_view node_name,
                                             bool succeeded, const std::optional<std::string>& error,
                                             int64_t completed_at, const NamespaceScope& scope) const {
  refuse_on_redis("finalize_fan_out_node");
}

}  // namespace tarvel
