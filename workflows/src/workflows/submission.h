// Workflow submission: one submit of the host becomes a definition (found
// or stored), a run, one node per step in topological order and, for every
// step the host does not drive itself, a job enqueued at once that depends
// on the jobs of its predecessors. From then on the ordinary scheduler runs
// the jobs in graph order.
//
// Which step gets what:
//   listed in cache_hit_nodes (deferred or not)  node cache_hit, the hash, completed_at = the
//                                                submission instant; no job
//   listed in deferred_node_names only           node pending, no job (the host makes it later)
//   any other step                               job enqueued now, node pending with its id
// Names in the maps that are not steps of the graph are ignored.
//
// The jobs are enqueued in one batch, in step order, with their ids drawn
// beforehand so that a step's job names its predecessors' jobs of the same
// batch; then the nodes are stored in one write. Every store call is its
// own write: nothing is rolled back. A failure while creating the nodes
// leaves the run failed with the error's text and a completed_at; a failed
// batch writes none of its jobs, and a failed node write leaves the jobs in
// place (they run).
//
// Errors: SubmitMessageError (the host shows its text unchanged, as a value
// error) for the submission's own refusals; QueueError for the graph
// loader's serialization errors and every store or enqueue failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dag/step_metadata.h"
#include "model/bytes.h"
#include "model/enqueue_request.h"
#include "model/workflow_records.h"
#include "storage/storage_ops.h"
#include "workflows/submit_error.h"  // the submission's own refusals

namespace tarvel {

// What the host hands to a submission: the call's arguments and the
// queue's own settings. The jobs and the run take the namespace of the
// workflow store they are submitted through.
struct WorkflowSubmission {
  std::string name;
  int32_t version = 1;
  // The graph in the step-graph library's JSON form, exactly as submitted
  // (a definition keeps these bytes and later submissions compare them).
  Bytes dag_bytes;
  // Read with parse_submitted_step_metadata before submitting.
  StepMetadataMap step_metadata;
  // Each step's job payload.
  std::unordered_map<std::string, Bytes> node_payloads;
  // The queue of a step whose metadata names none.
  std::string queue_default = kDefaultQueue;
  // The host's parameter JSON, stored on the run as given.
  std::optional<std::string> params;
  std::unordered_set<std::string> deferred_node_names;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  // Step name -> the result hash it is satisfied with.
  std::unordered_map<std::string, std::string> cache_hit_nodes;

  // The queue's settings, for steps whose metadata leaves them out. The
  // timeout is the queue's whole seconds; its milliseconds saturate.
  int64_t default_timeout_seconds = 300;
  int32_t default_priority = 0;
  int32_t default_max_retries = 3;
  std::optional<int64_t> result_ttl_ms;

  // Called once the jobs are written, before the nodes are: the host wakes
  // its workers, so the first steps start while the submission goes on.
  // Must not throw; may be empty.
  std::function<void()> jobs_written;
};

struct SubmittedWorkflow {
  std::string run_id;
  std::string definition_id;
  bool operator==(const SubmittedWorkflow&) const = default;
};

// Submits through the queue's workflow store; the jobs go to the same store
// (store.storage) under its namespace. Throws SubmitMessageError or
// QueueError (see above).
SubmittedWorkflow submit_workflow_run(const WorkflowStore& store, const WorkflowSubmission& submission);

// The steps of a graph in topological order, each with its predecessors
// (the `from` of every edge into it, in edge order). Throws QueueError
// (Serialization): "workflow DAG is not valid UTF-8: {}", "failed to
// deserialize workflow DAG: {}", "failed to build DAG: {}", "topological
// sort failed: {}".
using WorkflowSteps = std::vector<std::pair<std::string, std::vector<std::string>>>;
WorkflowSteps load_workflow_dag(const Bytes& dag_bytes);

// The metadata of a step's job, which ties it to its node:
// {"workflow_node_name":"<step>","workflow_run_id":"<run>"}, compact, the
// texts JSON-escaped.
std::string workflow_job_metadata(std::string_view run_id, std::string_view step_name);

// The job ids of the nodes that have one, in list order.
std::vector<std::string> collect_child_job_ids(const std::vector<WorkflowNode>& nodes);

}  // namespace tarvel
