// Cancellation and finalization of workflow runs.
#include "workflows/run_lifecycle.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "common/time.h"
#include "workflows/transitions.h"

namespace tarvel {

namespace {

constexpr std::string_view kLifecycleTarget = "_tarvel::py_queue::workflow_ops::lifecycle";

}  // namespace

void cancel_workflow_run(const WorkflowStore& store, std::string_view run_id) {
  // Read once, so every run cancelled in this walk gets the same completed_at.
  const int64_t now = now_millis();
  std::vector<std::string> stack{std::string(run_id)};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    // A run pushed twice before being popped is handled only once; a repeat fails the insert and
    // is skipped.
    if (!visited.insert(current).second) continue;
    cascade_skip_pending_nodes(store, current, storage_get_workflow_nodes(store, current));
    storage_update_workflow_run_state(store, current, WorkflowState::Cancelled, std::nullopt);
    storage_set_workflow_run_completed_at(store, current, now);
    std::vector<WorkflowRun> children;
    try {
      children = storage_get_child_workflow_runs(store, current);
    } catch (const std::exception& e) {
      log_warn(kLifecycleTarget, "[tarvel] get_child_workflow_runs({}) failed during cancel: {}", current,
               e.what());
      // Only this run's children are lost; runs already on the stack are still cancelled.
      continue;
    }
    for (WorkflowRun& child : children) {
      // A finished child is not pushed, so runs below it are not reached through it, even when
      // they are still open.
      if (workflow_state_is_terminal(child.state) || visited.contains(child.id)) continue;
      stack.push_back(std::move(child.id));
    }
  }
}

std::optional<WorkflowState> finalize_run_if_terminal(const WorkflowStore& store, std::string_view run_id) {
  const std::vector<WorkflowNode> nodes = storage_get_workflow_nodes(store, run_id);
  // With no nodes, all_of holds, so an empty run is ended as Completed.
  if (!all_nodes_terminal(nodes)) return std::nullopt;
  const bool failed = any_node_failed(nodes);
  if (failed) {
    // end_running_run moves the run only from Running; otherwise it returns none and the state is
    // left as it is.
    return end_running_run(store, run_id, WorkflowState::Failed, std::string("fan-out child failed"), now_millis());
  }
  return end_running_run(store, run_id, WorkflowState::Completed, std::nullopt, now_millis());
}

}  // namespace tarvel
