// Workflow submission: the definition, the run, the nodes and the jobs.
#include "workflows/submission.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "dag/graph.h"
#include "dag/serialization.h"
#include "dag/toposort.h"
#include "model/text_limits.h"
#include "workflows/predecessor_job_ids.h"
#include "workflows/submit_error.h"
#include "workflows/transitions.h"

namespace tarvel {

namespace {

std::string utf8_error_text(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t len = utf8_sequence(text, at);
    if (len == 0) break;
    at += len;
  }
  return fmt::format("invalid utf-8 sequence from index {}", at);
}

// A text the submission stores or names things by, held to the limits every
// store keeps; refused as the submission's own message.
void check_submitted_text(std::string_view argument, std::string_view text, size_t max_bytes) {
  if (text_fits(text, max_bytes)) return;
  try {
    check_text(argument, text, max_bytes);
  } catch (const QueueError& e) {
    throw SubmitMessageError(e.text());
  }
}

// Step 2 of a submission: every step that will get a job has its settings
// and its payload, and every text that will be stored or indexed fits.
// Throws before anything is written.
void check_submission(const WorkflowSubmission& s, const WorkflowSteps& steps) {
  check_submitted_text("name", s.name, kMaxNameBytes);
  check_submitted_text("queue_default", s.queue_default, kMaxNameBytes);
  if (s.params) check_submitted_text("params", *s.params, kUnbounded);
  if (s.parent_run_id) check_submitted_text("parent_run_id", *s.parent_run_id, kMaxJobIdBytes);
  if (s.parent_node_name) check_submitted_text("parent_node_name", *s.parent_node_name, kMaxNameBytes);
  for (const auto& [step, predecessors] : steps) {
    check_submitted_text("step name", step, kMaxNameBytes);
    if (auto hit = s.cache_hit_nodes.find(step); hit != s.cache_hit_nodes.end()) {
      check_submitted_text(fmt::format("cache hash of step '{}'", step), hit->second, kUnbounded);
      continue;
    }
    if (s.deferred_node_names.contains(step)) continue;
    auto meta = s.step_metadata.find(step);
    if (meta == s.step_metadata.end()) {
      throw SubmitMessageError(fmt::format("step '{}' missing from step_metadata", step));
    }
    if (!s.node_payloads.contains(step)) {
      throw SubmitMessageError(fmt::format("step '{}' missing from node_payloads", step));
    }
    check_submitted_text(fmt::format("task_name of step '{}'", step), meta->second.task_name, kMaxNameBytes);
    if (meta->second.queue) {
      check_submitted_text(fmt::format("queue of step '{}'", step), *meta->second.queue, kMaxNameBytes);
    }
  }
}

std::string different_graph_text(const WorkflowSubmission& s) {
  return fmt::format(
      "workflow '{}' version {} already exists with a different graph; submit under a new version instead of "
      "reusing this one",
      s.name, s.version);
}

// The stored definition's id, when it is this submission's graph and
// settings; else the different-graph refusal.
std::string reuse_definition(const WorkflowDefinition& found, const WorkflowSubmission& s) {
  if (found.dag_data != s.dag_bytes || found.step_metadata != s.step_metadata) {
    throw SubmitMessageError(different_graph_text(s));
  }
  return found.id;
}

// Step 3: the definition's id, found or stored. Two first submissions of a
// name and version may race: the one whose insert loses reads the winner's
// definition and goes on as if it had found it.
std::string find_or_store_definition(const WorkflowStore& store, const WorkflowSubmission& s) {
  if (auto found = storage_get_workflow_definition_by_name(store, s.name, s.version)) {
    return reuse_definition(*found, s);
  }
  WorkflowDefinition definition;
  definition.id = new_uuid_v7();
  definition.name = s.name;
  definition.version = s.version;
  definition.dag_data = s.dag_bytes;
  definition.step_metadata = s.step_metadata;
  definition.created_at = now_millis();
  if (storage_insert_workflow_definition(store, definition)) return definition.id;
  auto winner = storage_get_workflow_definition_by_name(store, s.name, s.version);
  if (!winner) {
    throw QueueError::storage(fmt::format("workflow '{}' version {} was stored by another writer and is gone",
                                          s.name, s.version));
  }
  return reuse_definition(*winner, s);
}

WorkflowNode new_node(const std::string& run_id, const std::string& step, NodeStatus status) {
  WorkflowNode node;
  node.id = new_uuid_v7();
  node.run_id = run_id;
  node.node_name = step;
  node.status = status;
  return node;
}

std::unordered_set<std::string> cache_hit_names(const WorkflowSubmission& s) {
  std::unordered_set<std::string> names;
  names.reserve(s.cache_hit_nodes.size());
  for (const auto& [name, hash] : s.cache_hit_nodes) names.insert(name);
  return names;
}

// One node per step. The jobs of ordinary steps are enqueued as one batch,
// in step order, with their ids drawn here first: a step's job names its
// predecessors' jobs of the same batch, which the batch checks without a
// read (and Redis without watching documents that running steps keep
// changing). Then every node is stored in one write, so a node never names
// a job that does not exist. The first failure ends the whole: a failed
// batch writes none of the jobs, and a failed node write none of the nodes.
void create_workflow_nodes(const WorkflowStore& store, const WorkflowSubmission& s, const std::string& run_id,
                           const WorkflowSteps& steps, int64_t instant) {
  const std::unordered_set<std::string> cached = cache_hit_names(s);
  const int64_t default_timeout_ms = saturating_mul<int64_t>(s.default_timeout_seconds, 1000);
  std::unordered_map<std::string, std::string> job_ids;
  job_ids.reserve(steps.size());
  std::vector<WorkflowNode> nodes;
  nodes.reserve(steps.size());
  std::vector<EnqueueOptions> batch;
  for (const auto& [step, predecessors] : steps) {
    if (auto hit = s.cache_hit_nodes.find(step); hit != s.cache_hit_nodes.end()) {
      WorkflowNode node = new_node(run_id, step, NodeStatus::CacheHit);
      node.result_hash = hit->second;
      node.completed_at = instant;
      nodes.push_back(std::move(node));
      continue;
    }
    if (s.deferred_node_names.contains(step)) {
      nodes.push_back(new_node(run_id, step, NodeStatus::Pending));
      continue;
    }
    auto meta = s.step_metadata.find(step);
    if (meta == s.step_metadata.end()) {
      throw SubmitMessageError(fmt::format("step '{}' missing from step_metadata", step));
    }
    auto payload = s.node_payloads.find(step);
    if (payload == s.node_payloads.end()) {
      throw SubmitMessageError(fmt::format("step '{}' missing from node_payloads", step));
    }
    const StepMetadata& m = meta->second;
    EnqueueOptions options;
    options.task_name = m.task_name;
    options.payload = payload->second;
    options.queue = m.queue.value_or(s.queue_default);
    options.priority = m.priority.value_or(s.default_priority);
    options.max_retries = m.max_retries.value_or(s.default_max_retries);
    options.timeout_ms = m.timeout_ms.value_or(default_timeout_ms);
    options.scheduled_at = instant;
    options.depends_on =
        collect_predecessor_job_ids(step, predecessors, s.deferred_node_names, cached, job_ids);
    options.metadata = workflow_job_metadata(run_id, step);
    options.namespace_ = store.scope.name();
    options.result_ttl_ms = s.result_ttl_ms;
    options.id = new_uuid_v7();
    job_ids[step] = *options.id;
    WorkflowNode node = new_node(run_id, step, NodeStatus::Pending);
    node.job_id = *options.id;
    nodes.push_back(std::move(node));
    batch.push_back(std::move(options));
  }
  if (!batch.empty()) {
    storage_enqueue_batch(store.storage, std::move(batch), instant);
    if (s.jobs_written) s.jobs_written();
  }
  storage_insert_workflow_node_batch(store, nodes);
}

}  // namespace

WorkflowSteps load_workflow_dag(const Bytes& dag_bytes) {
  const std::string_view text(reinterpret_cast<const char*>(dag_bytes.data()), dag_bytes.size());
  if (!utf8_valid(text)) {
    throw QueueError::serialization(
        fmt::format("workflow DAG is not valid UTF-8: {}", utf8_error_text(text)));
  }
  SerializableGraph graph;
  try {
    graph = dag_from_json(text);
  } catch (const JsonError& e) {
    throw QueueError::serialization(fmt::format("failed to deserialize workflow DAG: {}", e.what()));
  }
  std::unordered_map<std::string, std::vector<std::string>> predecessors;
  predecessors.reserve(graph.nodes.size());
  for (const SerializableNode& node : graph.nodes) predecessors.try_emplace(node.name);
  for (const SerializableEdge& edge : graph.edges) predecessors[edge.to].push_back(edge.from);

  Dag dag;
  try {
    dag = dag_from_serializable(std::move(graph));
  } catch (const GraphError& e) {
    throw QueueError::serialization(fmt::format("failed to build DAG: {}", e.what()));
  }
  TopoOrder order;
  try {
    order = dag_toposort(dag);
  } catch (const GraphError& e) {
    throw QueueError::serialization(fmt::format("topological sort failed: {}", e.what()));
  }
  WorkflowSteps steps;
  steps.reserve(order.size());
  for (OrderEntry& entry : order) {
    auto it = predecessors.find(entry.name);
    std::vector<std::string> before;
    if (it != predecessors.end()) before = std::move(it->second);
    steps.emplace_back(std::move(entry.name), std::move(before));
  }
  return steps;
}

std::string workflow_job_metadata(std::string_view run_id, std::string_view step_name) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("workflow_node_name");
  w.string_value(step_name);
  w.key("workflow_run_id");
  w.string_value(run_id);
  w.end_object();
  return out;
}

std::vector<std::string> collect_child_job_ids(const std::vector<WorkflowNode>& nodes) {
  std::vector<std::string> ids;
  for (const WorkflowNode& node : nodes) {
    if (node.job_id) ids.push_back(*node.job_id);
  }
  return ids;
}

SubmittedWorkflow submit_workflow_run(const WorkflowStore& store, const WorkflowSubmission& submission) {
  const WorkflowSteps steps = load_workflow_dag(submission.dag_bytes);
  check_submission(submission, steps);
  const std::string definition_id = find_or_store_definition(store, submission);

  const std::string run_id = new_uuid_v7();
  const int64_t instant = now_millis();
  WorkflowRun run;
  run.id = run_id;
  run.definition_id = definition_id;
  run.params = submission.params;
  run.state = WorkflowState::Pending;
  run.started_at = instant;
  run.parent_run_id = submission.parent_run_id;
  run.parent_node_name = submission.parent_node_name;
  run.created_at = instant;
  storage_insert_workflow_run(store, run);

  // Both ends move the run only while it is pending: a run cancelled
  // meanwhile (a parent's cancellation reaches it) stays cancelled.
  try {
    create_workflow_nodes(store, submission, run_id, steps, instant);
  } catch (const std::exception& e) {
    // The run is left failed with the error's text, best effort: the nodes
    // and jobs made so far stay (their jobs run).
    const std::string message = e.what();
    try {
      storage_transition_workflow_run(store, run_id,
                                      {{WorkflowState::Pending}, WorkflowState::Failed, message, now_millis()});
    } catch (const std::exception&) {
    }
    throw;
  }
  if (!storage_transition_workflow_run(store, run_id,
                                       {{WorkflowState::Pending}, WorkflowState::Running, std::nullopt, {}})) {
    // Cancelled meanwhile: nodes stored after the cancellation read the run
    // escaped it, so their jobs are cancelled and the nodes skipped now.
    cascade_skip_pending_nodes(store, run_id, storage_get_workflow_nodes(store, run_id));
  }
  return SubmittedWorkflow{run_id, definition_id};
}

}  // namespace tarvel
