// Fan-out children, deferred jobs and the finish of a fan-out parent.
#include "workflows/fan_out.h"

#include <algorithm>

#include "common/error.h"
#include "common/log.h"
#include "common/time.h"
#include "common/uuid.h"
#include "model/workflow_records.h"
#include "workflows/submission.h"
#include "workflows/transitions.h"

namespace tarvel {

namespace {

// The error a fan-out parent is finished with when any of its children failed.
constexpr std::string_view kFanOutError = "fan-out child failed";

// Builds a job's options straight from the node settings, due at now. The workflow metadata links
// the job to its run and node, and the namespace is the store's scope name.
EnqueueOptions node_job_options(const WorkflowStore& store, std::string_view run_id, std::string_view node_name,
                                const Bytes& payload, const NodeJobSettings& settings, int64_t now) {
  EnqueueOptions options;
  options.task_name = settings.task_name;
  options.payload = payload;
  options.queue = settings.queue;
  options.priority = settings.priority;
  options.max_retries = settings.max_retries;
  options.timeout_ms = settings.timeout_ms;
  options.scheduled_at = now;
  options.metadata = workflow_job_metadata(run_id, node_name);
  options.namespace_ = store.scope.name();
  options.result_ttl_ms = settings.result_ttl_ms;
  return options;
}

// Children k and later never got a job: fail them with the enqueue's error
// so the parent's completion check can end the fan-out.
void fail_unstarted_children(const WorkflowStore& store, std::string_view run_id,
                             const std::vector<std::string>& child_names, size_t from, const std::string& error) {
  // Each child from index from to the end is failed separately; one failure is logged and the loop
  // goes on, so later children are still failed.
  for (size_t i = from; i < child_names.size(); ++i) {
    try {
      storage_fail_workflow_node(store, run_id, child_names[i], error);
    } catch (const std::exception& e) {
      log_warn(kWorkflowOpsTarget, "[tarvel] failing fan-out child '{}' of run {} failed: {}", child_names[i],
               run_id, e.what());
    }
  }
}

}  // namespace

// Returns the stored run, moved out of the optional, or throws the run-not-found QueueError.
WorkflowRun load_workflow_run(const WorkflowStore& store, std::string_view run_id) {
  std::optional<WorkflowRun> run = storage_get_workflow_run(store, run_id);
  if (!run) throw workflow_error_to_queue_error(WorkflowError::run_not_found(std::string(run_id)));
  return *std::move(run);
}

std::vector<std::string> expand_fan_out(const WorkflowStore& store, std::string_view run_id,
                                        std::string_view parent_node_name,
                                        const std::vector<std::string>& child_names,
                                        const std::vector<Bytes>& child_payloads, const NodeJobSettings& settings) {
  // Used only as an existence check: an unknown run throws before anything is written.
  load_workflow_run(store, run_id);
  const int64_t now = now_millis();
  // With no children there are no nodes and no jobs: the parent gets count 0 and is completed at
  // once, and the result is empty.
  if (child_names.empty()) {
    storage_set_workflow_node_fan_out_count(store, run_id, parent_node_name, 0);
    storage_complete_workflow_node(store, run_id, parent_node_name, now, std::nullopt);
    return {};
  }

  // Every child node gets a fresh UUIDv7 id and Pending status, and all are stored in one batch
  // before any job exists.
  std::vector<WorkflowNode> nodes;
  nodes.reserve(child_names.size());
  for (const std::string& name : child_names) {
    WorkflowNode node;
    node.id = new_uuid_v7();
    node.run_id = std::string(run_id);
    node.node_name = name;
    node.status = NodeStatus::Pending;
    nodes.push_back(std::move(node));
  }
  storage_insert_workflow_node_batch(store, nodes);

  // Fits int32 because the caller keeps the child count at or under kMaxFanOutChildren.
  const auto count = static_cast<int32_t>(child_names.size());
  std::vector<std::string> job_ids;
  job_ids.reserve(child_names.size());
  // With 1200 children and kFanOutChunk 500 the chunks are [0,500), [500,1000) and [1000,1200).
  for (size_t from = 0; from < child_names.size(); from += kFanOutChunk) {
    const size_t to = std::min(child_names.size(), from + kFanOutChunk);
    std::vector<EnqueueOptions> options;
    options.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      options.push_back(node_job_options(store, run_id, child_names[i], child_payloads[i], settings, now));
    }
    std::vector<Job> jobs;
    try {
      // When a chunk's batch throws, the children from that chunk on are failed and the parent
      // still gets its count. The original exception is then rethrown; earlier chunks' jobs stay.
      jobs = storage_enqueue_batch(store.storage, std::move(options), now);
    } catch (const std::exception& e) {
      fail_unstarted_children(store, run_id, child_names, from, e.what());
      try {
        // Its own try block, so a failure here is only logged and the enqueue error is what
        // propagates.
        storage_set_workflow_node_fan_out_count(store, run_id, parent_node_name, count);
      } catch (const std::exception& count_error) {
        log_warn(kWorkflowOpsTarget, "[tarvel] setting the fan-out count of '{}' in run {} failed: {}",
                 parent_node_name, run_id, count_error.what());
      }
      throw;
    }
    std::vector<NodeJobId> node_jobs;
    node_jobs.reserve(jobs.size());
    // Pairs jobs[k] with child_names[from + k], which relies on the batch returning the jobs in
    // the order of their options.
    for (size_t k = 0; k < jobs.size(); ++k) node_jobs.push_back(NodeJobId{child_names[from + k], jobs[k].id});
    storage_set_workflow_node_job_ids(store, run_id, node_jobs);
    for (NodeJobId& node : node_jobs) job_ids.push_back(std::move(node.job_id));
  }
  // Set only after every chunk's job ids are recorded.
  storage_set_workflow_node_fan_out_count(store, run_id, parent_node_name, count);
  return job_ids;
}

// The run is read first; a run that is not Running gets no job and the result is None.
std::optional<std::string> create_deferred_job(const WorkflowStore& store, std::string_view run_id,
                                               std::string_view node_name, const Bytes& payload,
                                               const NodeJobSettings& settings) {
  if (load_workflow_run(store, run_id).state != WorkflowState::Running) return std::nullopt;
  const int64_t now = now_millis();
  // The job is enqueued before its id is recorded on the node.
  std::string job_id =
      storage_enqueue(store.storage, node_job_options(store, run_id, node_name, payload, settings, now), now).id;
  storage_set_workflow_node_job_id(store, run_id, node_name, job_id);
  return job_id;
}

std::optional<FanOutCompletion> check_fan_out_completion(const WorkflowStore& store, std::string_view run_id,
                                                         std::string_view parent_node_name) {
  // For a parent named resize the children are the run's nodes whose names start with "resize[",
  // such as "resize[0]".
  const std::string prefix = std::string(parent_node_name) + "[";
  const std::vector<WorkflowNode> children = storage_get_workflow_nodes_with_prefix(store, run_id, prefix);
  // Nothing is written while the parent has no children or any child is not yet terminal.
  if (children.empty() || !all_nodes_terminal(children)) return std::nullopt;
  FanOutCompletion out;
  out.all_succeeded = !any_node_failed(children);
  out.child_job_ids = collect_child_job_ids(children);
  const std::optional<std::string> error =
      out.all_succeeded ? std::nullopt : std::optional<std::string>(kFanOutError);
  // The guarded write returns false when the parent was already finished, so only the caller whose
  // write succeeded gets the outcome.
  if (!storage_finalize_fan_out_node(store, run_id, parent_node_name, out.all_succeeded, error, now_millis())) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tarvel
