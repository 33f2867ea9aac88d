// Definitions on Redis: the definition hash and its name index.
#include "storage/redis_ops/workflows.h"

#include "storage/redis_ops/refusing_families.h"
#include "storage/redis_ops/workflow_fields.h"

namespace tarvel {

std::optional<WorkflowDefinition> RedisWorkflowOps::get_workflow_definition_by_name(
    std::string_view name, std::optional<int32_t> version) const {
  refuse_on_redis("get_workflow_definition_by_name");
}

std::optional<WorkflowDefinition> RedisWorkflowOps::get_workflow_definition(std::string_view id) const {
  refuse_on_redis("get_workflow_definition");
}

bool RedisWorkflowOps::insert_workflow_definition(const WorkflowDefinition& definition) const {
  refuse_on_redis("insert_workflow_definition");
}

}  // namespace tarvel
