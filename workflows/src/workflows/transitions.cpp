// Node results, the fail-fast skip and the skip of one node.
#include "workflows/transitions.h"

#include <algorithm>

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/time.h"

namespace tarvel {

namespace {

constexpr std::string_view kNodesTarget = "_tarvel::py_queue::workflow_ops::nodes";

}  // namespace

std::optional<WorkflowJobLink> read_workflow_job_link(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  JsonValue value;
  try {
    value = parse_json_value(*metadata);
  } catch (const JsonError&) {
    return std::nullopt;
  }
  const JsonObject* object = value.if_object();
  if (!object) return std::nullopt;
  const JsonValue* run = object->find("workflow_run_id");
  const JsonValue* node = object->find("workflow_node_name");
  if (!run || !node || !run->if_string() || !node->if_string()) return std::nullopt;
  return WorkflowJobLink{*run->if_string(), *node->if_string()};
}

bool all_nodes_terminal(const std::vector<WorkflowNode>& nodes) {
  return std::all_of(nodes.begin(), nodes.end(),
                     [](const WorkflowNode& n) { return node_status_is_terminal(n.status); });
}

bool any_node_failed(const std::vector<WorkflowNode>& nodes) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [](const WorkflowNode& n) { return n.status == NodeStatus::Failed; });
}

NodeResult mark_workflow_node_result(const WorkflowStore& store, const NodeResultArgs& args) {
  NodeResult out;
  std::optional<Job> job = storage_get_job(store.storage, args.job_id, store.scope);
  if (!job) return out;
  std::optional<WorkflowJobLink> link = read_workflow_job_link(job->metadata);
  if (!link) {
    out.outcome = NodeResult::Outcome::NotWorkflowJob;
    return out;
  }
  out.outcome = NodeResult::Outcome::Recorded;
  out.link = *std::move(link);
  const std::string& run_id = out.link.run_id;
  const std::string& node_name = out.link.node_name;

  const int64_t now = now_millis();
  if (args.succeeded) {
    storage_complete_workflow_node(store, run_id, node_name, now, args.result_hash.value_or(std::string()));
  } else {
    storage_fail_workflow_node(store, run_id, node_name, args.error.value_or("failed"));
    if (!args.skip_cascade) cascade_skip_pending_nodes(store, run_id, storage_get_workflow_nodes(store, run_id));
  }

  const std::vector<WorkflowNode> nodes = storage_get_workflow_nodes(store, run_id);
  if (!all_nodes_terminal(nodes)) return out;
  // The run's error is the caller's, never the node's default "failed".
  if (!args.succeeded || any_node_failed(nodes)) {
    storage_update_workflow_run_state(store, run_id, WorkflowState::Failed, args.error);
    out.final_state = WorkflowState::Failed;
  } else {
    storage_update_workflow_run_state(store, run_id, WorkflowState::Completed, std::nullopt);
    out.final_state = WorkflowState::Completed;
  }
  storage_set_workflow_run_completed_at(store, run_id, now);
  return out;
}

void cascade_skip_pending_nodes(const WorkflowStore& store, std::string_view run_id,
                                const std::vector<WorkflowNode>& nodes) {
  const int64_t now = now_millis();
  for (const WorkflowNode& node : nodes) {
    if (node.status != NodeStatus::Pending) continue;
    if (node.job_id) {
      try {
        storage_cancel_job(store.storage, *node.job_id, store.scope, now);
      } catch (const std::exception& e) {
        log_warn(kWorkflowOpsTarget, "[tarvel] cancel_job({}) failed during cascade skip for run {}: {}",
                 *node.job_id, run_id, e.what());
      }
    }
    try {
      storage_set_workflow_node_status(store, run_id, node.node_name, NodeStatus::Skipped);
    } catch (const std::exception& e) {
      log_warn(kWorkflowOpsTarget, "[tarvel] skip node '{}' failed for run {}: {}", node.node_name, run_id,
               e.what());
    }
  }
}

bool skip_workflow_node(const WorkflowStore& store, std::string_view run_id, std::string_view node_name) {
  std::optional<WorkflowNode> node = storage_get_workflow_node(store, run_id, node_name);
  if (!node) return false;
  if (node->job_id) {
    try {
      storage_cancel_job(store.storage, *node->job_id, store.scope, now_millis());
    } catch (const std::exception& e) {
      log_warn(kNodesTarget, "[tarvel] cancel_job({}) failed while skipping node '{}' in run {}: {}",
               *node->job_id, node_name, run_id, e.what());
    }
  }
  storage_set_workflow_node_status(store, run_id, node_name, NodeStatus::Skipped);
  return true;
}

}  // namespace tarvel
