// WorkflowOps: the workflow store: definitions (a graph and its step
// settings under a name and a version), runs (one execution of a
// definition) and nodes (one step of one run).
//
// Every operation takes the caller's namespace (the queue's; absent when
// the queue has none). A run is stored under the namespace of the store
// that inserted it; nodes are seen through their run; definitions belong
// to no namespace. A store with a namespace sees a run only when it was
// stored under exactly that namespace (never one stored without); a store
// without one sees every run. By kind of operation:
//
//   kind              operations                                  a run not visible
//   run readers       get_workflow_run, get_child_workflow_runs,  is not returned
//                     list_workflow_runs, list_workflow_runs_after
//   run updates       update_workflow_run_state,                  is left unchanged; the call
//                     set_workflow_run_completed_at               succeeds (the transition
//                     transition_workflow_run                     answers false)
//   run insert        insert_workflow_run                         as the given parent: "parent
//                                                                 workflow run not found: {}"
//   node readers      get_workflow_node, get_workflow_nodes,      none, or an empty list
//                     get_workflow_nodes_with_prefix
//   node updates      the nine setters below and the three        node-not-found, as for a
//                     guarded batch setters                       node that does not exist
//   node inserts      insert_workflow_node,                       "workflow run not found: {}";
//                     insert_workflow_node_batch                  nothing is written
//   fan-out finalize  finalize_fan_out_node                       false
//   definitions       get_workflow_definition(_by_name),          (no namespace)
//                     insert_workflow_definition
//
// Without a namespace nothing is checked: a node update of a run that does
// not exist finds no node (node-not-found), a node insert for it succeeds,
// and a run whose parent names no run is inserted.
//
// The single-node setters and update_workflow_run_state do not look at the
// current status of a node or state of a run: each writes its values
// whatever they were. The batch records of jobs' starts and ends change
// only open nodes (see there), and the two guarded changes are
// compare-and-sets: finalize_fan_out_node (of concurrent calls for one node
// exactly one answers true) and transition_workflow_run (a run leaves a
// state once: of concurrent calls that move it out of one state at most one
// answers true, and none writes over a state it did not expect, such as a
// cancellation that came first).
//
// Atomicity: each operation is one statement, except the batch insert (one
// transaction: all of its nodes or none) and the batch setters (one
// transaction on the SQL stores, one pipeline on Redis; see there). The
// namespace check of a node operation and the write it guards are not atomic together: the check is
// a visibility test, not a lock. Readers return rows in the store's order
// unless an order is named.
//
// Errors, as QueueError: node-not-found "node '{}' not found in workflow
// run {}" (node name, then run id), "workflow run not found: {}", "parent
// workflow run not found: {}" (each the kind that displays its text
// alone); serialization "failed to deserialize step_metadata: {}" for a
// stored definition whose step metadata does not parse, "failed to
// serialize step_metadata: {}"; and the store's failures (pool, storage, a
// key already stored included).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/workflow_records.h"

namespace tarvel {

// The filters of the run listings; absent means any. A definition name
// keeps the runs of every version of that name. A caller without a
// namespace lists the runs of every namespace, unless `owned_only` keeps
// only the runs stored without one (NamespaceScope::owns): what a
// workflow tracker may drive.
struct WorkflowRunFilter {
  std::optional<std::string> definition_name;
  std::optional<WorkflowState> state;
  bool owned_only = false;
};

// A node of a run whose job failed, and the error it ends with.
struct NodeFailure {
  std::string node_name;
  std::string error;
};

// A guarded change of a run's state (transition_workflow_run): from one of
// `from` to `to`, with `error` (absent clears a stored one) and, when given,
// completed_at.
struct WorkflowRunTransition {
  std::vector<WorkflowState> from;
  WorkflowState to = WorkflowState::Running;
  std::optional<std::string> error;
  std::optional<int64_t> completed_at;
};

// A node of a run and the id of the job made for it.
struct NodeJobId {
  std::string node_name;
  std::string job_id;
};

// A node of a run whose job completed, and the hash of its result.
struct NodeCompletion {
  std::string node_name;
  std::optional<std::string> result_hash;
};

class WorkflowOps {
 public:
  virtual ~WorkflowOps() = default;

  // ---- runs -------------------------------------------------------------------------------

  virtual std::optional<WorkflowRun> get_workflow_run(std::string_view run_id,
                                                      const NamespaceScope& scope) const = 0;
  // The runs whose parent_run_id is the given run.
  virtual std::vector<WorkflowRun> get_child_workflow_runs(std::string_view parent_run_id,
                                                           const NamespaceScope& scope) const = 0;
  // A page of runs, newest created_at first, then id descending: `limit`
  // runs after the first `offset`.
  virtual std::vector<WorkflowRun> list_workflow_runs(const WorkflowRunFilter& filter, int64_t limit,
                                                      int64_t offset, const NamespaceScope& scope) const = 0;
  // The same order, strictly after the cursor (created_at, run id); from the
  // newest without one.
  virtual std::vector<WorkflowRun> list_workflow_runs_after(const WorkflowRunFilter& filter, int64_t limit,
                                                            const std::optional<KeysetCursor>& cursor,
                                                            const NamespaceScope& scope) const = 0;
  // Stores a new run under the caller's namespace. An id already stored
  // fails with the store's error.
  virtual void insert_workflow_run(const WorkflowRun& run, const NamespaceScope& scope) const = 0;
  // Sets state and error; an absent error clears a stored one.
  virtual void update_workflow_run_state(std::string_view run_id, WorkflowState state,
                                         const std::optional<std::string>& error,
                                         const NamespaceScope& scope) const = 0;
  virtual void set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at,
                                             const NamespaceScope& scope) const = 0;
  // Writes the transition's state, error and completed_at in one step, only
  // while the run's state is one of its `from` states. True when this call
  // changed the run; false, writing nothing, when the run is in another
  // state, does not exist or is not visible.
  virtual bool transition_workflow_run(std::string_view run_id, const WorkflowRunTransition& transition,
                                       const NamespaceScope& scope) const = 0;

  // ---- nodes ------------------------------------------------------------------------------

  virtual std::optional<WorkflowNode> get_workflow_node(std::string_view run_id, std::string_view node_name,
                                                        const NamespaceScope& scope) const = 0;
  virtual std::vector<WorkflowNode> get_workflow_nodes(std::string_view run_id,
                                                       const NamespaceScope& scope) const = 0;
  // The nodes whose name begins with `prefix`, byte for byte (no wildcard,
  // case matters); the empty prefix keeps every node.
  virtual std::vector<WorkflowNode> get_workflow_nodes_with_prefix(std::string_view run_id,
                                                                   std::string_view prefix,
                                                                   const NamespaceScope& scope) const = 0;
  // Stores one new node; a second node of the same run and name fails with
  // the store's error.
  virtual void insert_workflow_node(const WorkflowNode& node, const NamespaceScope& scope) const = 0;
  // Stores the nodes together, or none of them. Every distinct run is
  // checked before anything is written. An empty list stores nothing.
  virtual void insert_workflow_node_batch(const std::vector<WorkflowNode>& nodes,
                                          const NamespaceScope& scope) const = 0;

  // The node setters; each fails with node-not-found when no node changed.
  virtual void set_workflow_node_job_id(std::string_view run_id, std::string_view node_name,
                                        std::string_view job_id, const NamespaceScope& scope) const = 0;
  // set_workflow_node_job_id for many nodes of one run in one exchange
  // with the store. Every node that exists gets its job id, whatever
  // happens to the others; node-not-found then names the first node of the
  // list that did not change. An empty list writes nothing.
  virtual void set_workflow_node_job_ids(std::string_view run_id, const std::vector<NodeJobId>& node_jobs,
                                         const NamespaceScope& scope) const = 0;
  // Status failed, error set.
  virtual void fail_workflow_node(std::string_view run_id, std::string_view node_name, std::string_view error,
                                  const NamespaceScope& scope) const = 0;
  // Status running, started_at set.
  virtual void set_workflow_node_running(std::string_view run_id, std::string_view node_name,
                                         int64_t started_at, const NamespaceScope& scope) const = 0;
  // The records of jobs' starts and ends (set_workflow_nodes_running,
  // complete_workflow_nodes, fail_workflow_nodes) change only a node still
  // waiting on its job, pending or running: a node ended meanwhile (skipped
  // by a cancellation or after a failure, ended by another caller) keeps
  // what it has, and that is no error.
  //
  // set_workflow_node_running for many nodes of one run, all at the same
  // instant, in one exchange with the store, for the nodes still open;
  // nodes that do not exist as for set_workflow_node_job_ids.
  virtual void set_workflow_nodes_running(std::string_view run_id, const std::vector<std::string>& node_names,
                                          int64_t started_at, const NamespaceScope& scope) const = 0;
  // Status completed, completed_at set, result_hash set to the given hash
  // (cleared without one on the SQL stores).
  virtual void complete_workflow_node(std::string_view run_id, std::string_view node_name,
                                      int64_t completed_at, const std::optional<std::string>& result_hash,
                                      const NamespaceScope& scope) const = 0;
  // complete_workflow_node for many nodes of one run, all at the same
  // instant, in one exchange with the store, for the nodes still open;
  // nodes that do not exist as for set_workflow_node_job_ids.
  virtual void complete_workflow_nodes(std::string_view run_id, const std::vector<NodeCompletion>& completions,
                                       int64_t completed_at, const NamespaceScope& scope) const = 0;
  // fail_workflow_node for many nodes of one run, in one exchange with the
  // store, for the nodes still open; nodes that do not exist as for
  // set_workflow_node_job_ids.
  virtual void fail_workflow_nodes(std::string_view run_id, const std::vector<NodeFailure>& failures,
                                   const NamespaceScope& scope) const = 0;
  virtual void set_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                        NodeStatus status, const NamespaceScope& scope) const = 0;
  // Status compensated, compensation_completed_at set.
  virtual void set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                             int64_t completed_at, const NamespaceScope& scope) const = 0;
  // fan_out_count set, status running.
  virtual void set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                               int32_t count, const NamespaceScope& scope) const = 0;
  // Status compensating, compensation_job_id and compensation_started_at set.
  virtual void set_workflow_node_compensating(std::string_view run_id, std::string_view node_name,
                                              std::string_view compensation_job_id, int64_t started_at,
                                              const NamespaceScope& scope) const = 0;
  // Status compensation_failed, compensation_completed_at and
  // compensation_error set.
  virtual void set_workflow_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                                     std::string_view error, int64_t completed_at,
                                                     const NamespaceScope& scope) const = 0;

  // Completes (succeeded: status completed, completed_at set) or fails
  // (status failed, error set, "fan-out child failed" without one; no
  // completed_at) a fan-out parent, only while its status is not completed,
  // failed, skipped or cache_hit. True when this call changed the node.
  virtual bool finalize_fan_out_node(std::string_view run_id, std::string_view node_name, bool succeeded,
                                     const std::optional<std::string>& error, int64_t completed_at,
                                     const NamespaceScope& scope) const = 0;

  // ---- definitions ------------------------------------------------------------------------

  // The given version, or the highest one without a version.
  virtual std::optional<WorkflowDefinition> get_workflow_definition_by_name(
      std::string_view name, std::optional<int32_t> version) const = 0;
  virtual std::optional<WorkflowDefinition> get_workflow_definition(std::string_view id) const = 0;
  // Stores a new definition: true when stored; false, writing nothing, when
  // a definition of the same name and version is already stored (another
  // writer stored it first). A key already stored other than that pair
  // fails with the store's error.
  virtual bool insert_workflow_definition(const WorkflowDefinition& definition) const = 0;
};

}  // namespace tarvel
