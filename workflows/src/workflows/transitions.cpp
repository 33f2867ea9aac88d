// Node results, the fail-fast skip and the skip of one node.
#include "workflows/transitions.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "workflows/submission.h"

namespace tarvel {

namespace {

constexpr std::string_view kNodesTarget = "_tarvel::py_queue::workflow_ops::nodes";

// The final steps of each run met (the steps of its definition that no step
// comes after), by run id: a run's definition and graph never change. A run
// without a stored definition (or not visible) has none. The memo forgets
// everything when it grows past its bound.
constexpr size_t kFinalStepsMemo = 4096;

std::mutex final_steps_mutex;
std::unordered_map<std::string, std::shared_ptr<const std::vector<std::string>>> final_steps_memo;

std::shared_ptr<const std::vector<std::string>> final_steps(const WorkflowStore& store,
                                                            std::string_view run_id) {
  const std::string key(run_id);
  {
    std::lock_guard lock(final_steps_mutex);
    if (auto it = final_steps_memo.find(key); it != final_steps_memo.end()) return it->second;
  }
  auto finals = std::make_shared<std::vector<std::string>>();
  std::optional<WorkflowRun> run = storage_get_workflow_run(store, run_id);
  std::optional<WorkflowDefinition> definition =
      run ? storage_get_workflow_definition(store, run->definition_id) : std::nullopt;
  if (definition) {
    const WorkflowSteps steps = load_workflow_dag(definition->dag_data);
    std::unordered_set<std::string> followed;
    for (const auto& [name, before] : steps) followed.insert(before.begin(), before.end());
    for (const auto& step : steps) {
      if (!followed.contains(step.first)) finals->push_back(step.first);
    }
  }
  std::lock_guard lock(final_steps_mutex);
  if (final_steps_memo.size() >= kFinalStepsMemo) final_steps_memo.clear();
  final_steps_memo.emplace(key, finals);
  return finals;
}

// A node of each run that the last whole read found open, by run id. While
// the final steps are ended but some other node is not (a fan-out child, an
// inner step left open, a run without a graph), it answers for the run in
// one read instead of the whole run being read after every end. Bounded as
// the final steps' memo.
constexpr size_t kOpenWitnessMemo = 4096;

std::mutex open_witness_mutex;
std::unordered_map<std::string, std::string> open_witness_memo;

std::optional<std::string> open_witness(std::string_view run_id) {
  std::lock_guard lock(open_witness_mutex);
  if (auto it = open_witness_memo.find(std::string(run_id)); it != open_witness_memo.end()) return it->second;
  return std::nullopt;
}

// Keeps, of the open nodes of a whole read, the one likely to stay open the
// longest: a node that is no fan-out child ("parent[i]") before a child,
// since a parent ends only after its children; else the last child listed.
void remember_open_witness(std::string_view run_id, const std::vector<WorkflowNode>& nodes) {
  const WorkflowNode* witness = nullptr;
  for (const WorkflowNode& node : nodes) {
    if (node_status_is_terminal(node.status)) continue;
    const bool child = node.node_name.find('[') != std::string::npos;
    if (!witness || !child || witness->node_name.find('[') != std::string::npos) witness = &node;
    if (!child) break;
  }
  if (!witness) return;
  std::lock_guard lock(open_witness_mutex);
  if (open_witness_memo.size() >= kOpenWitnessMemo) open_witness_memo.clear();
  open_witness_memo.insert_or_assign(std::string(run_id), witness->node_name);
}

void forget_run(std::string_view run_id) {
  const std::string key(run_id);
  {
    std::lock_guard lock(final_steps_mutex);
    final_steps_memo.erase(key);
  }
  std::lock_guard lock(open_witness_mutex);
  open_witness_memo.erase(key);
}

bool node_open(const WorkflowStore& store, std::string_view run_id, std::string_view name) {
  std::optional<WorkflowNode> node = storage_get_workflow_node(store, run_id, name);
  return node && !node_status_is_terminal(node->status);
}

// Whether a node of the run is surely not terminal, from a few nodes alone:
// those of its final steps (while the run is under way one of them is open,
// as it waits on the rest), then the node the last whole read found open.
// So a recorded end need not read every node of the run. False when they
// are all terminal, or cannot be read: then only the whole run answers.
// Any open node found proves the run unfinished at the instant it was read,
// when a whole read would have found it open too: a wrong guess costs
// reads, never a wrong state.
bool a_known_node_open(const WorkflowStore& store, std::string_view run_id) {
  try {
    std::shared_ptr<const std::vector<std::string>> finals = final_steps(store, run_id);
    for (const std::string& name : *finals) {
      if (node_open(store, run_id, name)) return true;
    }
  } catch (const QueueError&) {
    // A definition that does not load: the whole run is read instead.
  }
  const std::optional<std::string> witness = open_witness(run_id);
  return witness && node_open(store, run_id, *witness);
}

}  // namespace

std::optional<WorkflowState> end_running_run(const WorkflowStore& store, std::string_view run_id,
                                             WorkflowState state, const std::optional<std::string>& error,
                                             int64_t now) {
  const WorkflowRunTransition end{{WorkflowState::Running}, state, error, now};
  if (!storage_transition_workflow_run(store, run_id, end)) return std::nullopt;
  return state;
}

namespace {

// After a node's end: when every node of the run is terminal, writes the
// run's final state (failed when a node failed or the end was a failure,
// with the given error or none; else completed) and its completed_at, and
// returns it; none when the run was no longer running (end_running_run).
// A run with a known open node (a_known_node_open) is not
// finished: only when none is open are all of its nodes read.
std::optional<WorkflowState> finalize_after_end(const WorkflowStore& store, std::string_view run_id,
                                                bool succeeded, const std::optional<std::string>& error,
                                                int64_t now) {
  if (a_known_node_open(store, run_id)) return std::nullopt;
  const std::vector<WorkflowNode> nodes = storage_get_workflow_nodes(store, run_id);
  if (!all_nodes_terminal(nodes)) {
    remember_open_witness(run_id, nodes);
    return std::nullopt;
  }
  forget_run(run_id);
  // The run's error is the caller's, never the node's default "failed".
  const bool failed = !succeeded || any_node_failed(nodes);
  return end_running_run(store, run_id, failed ? WorkflowState::Failed : WorkflowState::Completed,
                         failed ? error : std::nullopt, now);
}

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

  // Written only while the node waits on its job: a node the run's
  // cancellation (or a fail-fast skip) skipped meanwhile stays skipped.
  const int64_t now = now_millis();
  if (args.succeeded) {
    storage_complete_workflow_nodes(store, run_id, {{node_name, args.result_hash.value_or(std::string())}}, now);
  } else {
    storage_fail_workflow_nodes(store, run_id, {{node_name, args.error.value_or("failed")}});
    if (!args.skip_cascade) cascade_skip_pending_nodes(store, run_id, storage_get_workflow_nodes(store, run_id));
  }

  out.final_state = finalize_after_end(store, run_id, args.succeeded, args.error, now);
  return out;
}

std::optional<WorkflowState> record_workflow_node_completions(const WorkflowStore& store, std::string_view run_id,
                                                              std::vector<NodeCompletion> completions) {
  if (completions.empty()) return std::nullopt;
  const int64_t now = now_millis();
  // As a single success records it: without a hash, the empty one.
  for (NodeCompletion& c : completions) c.result_hash = c.result_hash.value_or(std::string());
  storage_complete_workflow_nodes(store, run_id, completions, now);
  return finalize_after_end(store, run_id, true, std::nullopt, now);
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
