// Node transitions of a workflow run that follow a job's outcome: a node's
// result and the run's finalization, the fail-fast skip of the pending
// rest, and the skip of one node.
//
// The host's tracker decides what to call and when; these functions add
// two decisions of their own: the fail-fast skip after a failure and the
// rule that finalizes a run when its last node ends. Nothing here takes a
// lock: two calls ending a run's last nodes at once may both find it
// finished; the run's end is written once all the same, by the guarded
// write of end_running_run. Only a running run is ended, so neither a
// second end nor one decided from nodes read before a cancellation writes
// over the state the run already has.
//
// Errors: QueueError from the stores, node-not-found included ("node '{}'
// not found in workflow run {}"); the steps written before a failure stay.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/workflow_records.h"
#include "storage/storage_ops.h"

namespace tarvel {

// The log target of the fail-fast skip.
inline constexpr std::string_view kWorkflowOpsTarget = "_tarvel::py_queue::workflow_ops";

// The run and node a job's metadata names: its JSON object's string members
// "workflow_run_id" and "workflow_node_name". None for metadata that is
// absent, not JSON, not an object, or lacks either string member.
struct WorkflowJobLink {
  std::string run_id;
  std::string node_name;
};
std::optional<WorkflowJobLink> read_workflow_job_link(const std::optional<std::string>& metadata);

struct NodeResultArgs {
  std::string job_id;
  bool succeeded = false;
  std::optional<std::string> error;
  bool skip_cascade = false;
  std::optional<std::string> result_hash;
};

struct NodeResult {
  enum class Outcome { JobNotFound, NotWorkflowJob, Recorded };
  Outcome outcome = Outcome::JobNotFound;
  WorkflowJobLink link;
  // Set when this call found every node terminal and finalized the run:
  // Completed or Failed. None when the run was no longer running.
  std::optional<WorkflowState> final_state;
};

// Records the outcome of a node's job on its node (completed with the
// hash, or failed with the error, "failed" without one) while the node is
// still pending or running (a node that has ended keeps its status); after
// a failure, unless skip_cascade, skips the run's pending nodes. Then,
// when every node of the run is terminal, writes the run's final state
// (failed when a node failed or this job did, with the given error or
// none; else completed) and its completed_at, when the run is still
// running (end_running_run).
//
// Whether every node is terminal is first asked of the nodes of the run's
// final steps (the steps of its graph that no step comes after), then of
// the node that the last whole read of the run in this process found open:
// while one of them is open the run is not finished, and the call returns
// without reading the rest of the run. So an end recorded in a wide run or
// a large fan-out (with a graph or without one) costs a few reads, not one
// of every node; the run is read whole only once those nodes have ended.
NodeResult mark_workflow_node_result(const WorkflowStore& store, const NodeResultArgs& args);

// The successes of many nodes of one run, recorded together: each node
// completed with its hash (the empty hash without one), all at one instant
// in one batch write (storage_complete_workflow_nodes), then the run
// finalized by the rule of mark_workflow_node_result, once for the batch.
// The caller names the nodes whose jobs it read complete; the state written
// is the one recording them one by one gives. Returns the final state when
// this call finalized the run. None recorded for an empty list.
std::optional<WorkflowState> record_workflow_node_completions(const WorkflowStore& store, std::string_view run_id,
                                                              std::vector<NodeCompletion> completions);

// The end of a run that is still running: state `state` with `error`
// (cleared without one) and completed_at `now`, in one guarded write
// (storage_transition_workflow_run). Returns the state written; none when
// the run was not running (a cancellation, or another caller's end, came
// first), which then keeps its state, error and completed_at.
std::optional<WorkflowState> end_running_run(const WorkflowStore& store, std::string_view run_id,
                                             WorkflowState state, const std::optional<std::string>& error,
                                             int64_t now);

// Skips every pending node of the list, in order, cancelling its job when
// it has one (the job store leaves a job that already started alone).
// Never fails: a failed cancel or status write is logged at warn level and
// the walk goes on.
void cascade_skip_pending_nodes(const WorkflowStore& store, std::string_view run_id,
                                const std::vector<WorkflowNode>& nodes);

// Skips one node whatever its status, cancelling its job first (a failed
// cancel is logged). False, writing nothing, when there is no such node.
bool skip_workflow_node(const WorkflowStore& store, std::string_view run_id, std::string_view node_name);

// Whether every node is in a terminal status (true for none).
bool all_nodes_terminal(const std::vector<WorkflowNode>& nodes);
bool any_node_failed(const std::vector<WorkflowNode>& nodes);

}  // namespace tarvel
