// Child runs, the keyset listing and the run updates on Redis.
#include "storage/redis_ops/workflows.h"

#include "storage/redis_ops/refusing_families.h"
#include "storage/redis_ops/workflow_fields.h"

namespace tarvel {

std::vector<WorkflowRun> RedisWorkflowOps::get_child_workflow_runs(std::string_view parent_run_id,
                                                                   const NamespaceScope& scope) const {
  refuse_on_redis("get_child_workflow_runs");
}

std::vector<WorkflowRun> RedisWorkflowOps::list_workflow_runs_after(const WorkflowRunFilter& filter,
                                                                    int64_t limit,
                                                                    const std::optional<KeysetCursor>& cursor,
                                                                    const NamespaceScope& scope) const {
  refuse_on_redis("list_workflow_runs_after");
}

void RedisWorkflowOps::update_workflow_run_state(std::string_view run_id, WorkflowState state,
                                                 const std::optional<std::string>& error,
                                                 const NamespaceScope& scope) const {
  refuse_on_redis("update_workflow_run_state");
}

void RedisWorkflowOps::set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at,
                                                     const NamespaceScope& scope) const {
  refuse_on_redis("set_workflow_run_completed_at");
}

}  // namespace tarvel
