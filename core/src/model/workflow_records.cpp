/*
 * Maps workflow states and node statuses to their stored names by using the enum code as an index
 * into a name table. Terminal tests are bit masks over those same codes. Stored rows become
 * records: unknown state or status names fall back to Pending, while step metadata that does not
 * parse raises a serialization error. Workflow errors turn into QueueError Unavailable, carrying
 * their formatted message.
 */
#include "model/workflow_records.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/json.h"

namespace tarvel {

namespace {

// Names in code order.
constexpr std::array<std::string_view, 10> kStateNames = {
    "pending",   "running",      "paused",      "completed",   "completed_with_failures",
    "failed",    "cancelled",    "compensating", "compensated", "compensation_failed",
};
// The same rule holds as for kStateNames: entry i must be the stored name of the NodeStatus whose
// code is i, or names and codes will drift apart.
constexpr std::array<std::string_view, 10> kStatusNames = {
    "pending",          "running",   "completed",    "failed",      "skipped",
    "waiting_approval", "cache_hit", "compensating", "compensated", "compensation_failed",
};

// The terminal sets as bit masks over the codes.
constexpr uint32_t kTerminalStates = (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 9);
// Bits 2, 3, 4, 6, 8 and 9 are Completed, Failed, Skipped, CacheHit, Compensated and
// CompensationFailed. WaitingApproval (5) and Compensating (7) are left out.
constexpr uint32_t kTerminalStatuses = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 8) | (1u << 9);

template <class E, size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
  // This is a linear scan with exact byte comparison. The index of the match is cast straight to
  // the enum, which is why each table's order must follow the enum codes.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<WorkflowState> parse_workflow_state(std::string_view text) {
  return find_name<WorkflowState>(kStateNames, text);
}

std::optional<NodeStatus> parse_node_status(std::string_view text) {
  return find_name<NodeStatus>(kStatusNames, text);
}

std::string_view workflow_state_name(WorkflowState state) {
  // at() throws std::out_of_range for a code outside the table, rather than reading past its end.
  return kStateNames.at(static_cast<size_t>(state));
}

std::string_view node_status_name(NodeStatus status) {
  return kStatusNames.at(static_cast<size_t>(status));
}

bool workflow_state_is_terminal(WorkflowState state) {
  // The code is shifted down to bit 0. For example, Failed is 5, and bit 5 of kTerminalStates is
  // set, so the result is true. Paused is 2, which is not set, so it is false.
  return (kTerminalStates >> static_cast<uint32_t>(state)) & 1u;
}

bool node_status_is_terminal(NodeStatus status) {
  return (kTerminalStatuses >> static_cast<uint32_t>(status)) & 1u;
}

WorkflowState stored_workflow_state(std::string_view text) {
  // A corrupt or unknown name such as "RUNNING" becomes Pending, so reading a row never throws
  // over its state.
  return parse_workflow_state(text).value_or(WorkflowState::Pending);
}

NodeStatus stored_node_status(std::string_view text) {
  return parse_node_status(text).value_or(NodeStatus::Pending);
}

WorkflowRun workflow_run_from_row(WorkflowRunRow row) {
  WorkflowRun run;
  run.id = std::move(row.id);
  run.definition_id = std::move(row.definition_id);
  run.params = std::move(row.params);
  run.state = stored_workflow_state(row.state);
  run.started_at = row.started_at;
  run.completed_at = row.completed_at;
  run.error = std::move(row.error);
  run.parent_run_id = std::move(row.parent_run_id);
  run.parent_node_name = std::move(row.parent_node_name);
  run.created_at = row.created_at;
  return run;
}

WorkflowNode workflow_node_from_row(WorkflowNodeRow row) {
  WorkflowNode node;
  node.id = std::move(row.id);
  node.run_id = std::move(row.run_id);
  node.node_name = std::move(row.node_name);
  node.job_id = std::move(row.job_id);
  node.status = stored_node_status(row.status);
  node.result_hash = std::move(row.result_hash);
  node.fan_out_count = row.fan_out_count;
  node.started_at = row.started_at;
  node.completed_at = row.completed_at;
  node.error = std::move(row.error);
  node.compensation_job_id = std::move(row.compensation_job_id);
  node.compensation_started_at = row.compensation_started_at;
  node.compensation_completed_at = row.compensation_completed_at;
  node.compensation_error = std::move(row.compensation_error);
  return node;
}

WorkflowDefinition workflow_definition_from_row(WorkflowDefinitionRow row) {
  WorkflowDefinition def;
  try {
    // Parsed before any field is moved out of the row. A bad metadata text throws with the
    // reader's message wrapped as a Serialization error.
    def.step_metadata = parse_step_metadata_map(row.step_metadata);
  } catch (const JsonError& e) {
    throw QueueError::serialization(fmt::format("failed to deserialize step_metadata: {}", e.text()));
  }
  def.id = std::move(row.id);
  def.name = std::move(row.name);
  def.version = row.version;
  def.dag_data = std::move(row.dag_data);
  def.created_at = row.created_at;
  return def;
}

std::string write_step_metadata(const StepMetadataMap& steps) {
  std::string out;
  try {
    JsonWriter writer(out);
    writer.begin_object();
    // Steps are written in the map's own iteration order, each as its name followed by the step
    // record's object.
    for (const auto& [name, step] : steps) {
      writer.key(name);
      step_metadata_record().write_from(writer, &step);
    }
    writer.end_object();
  } catch (const JsonError& e) {
    throw QueueError::serialization(fmt::format("failed to serialize step_metadata: {}", e.text()));
  }
  return out;
}

StepMetadataMap parse_submitted_step_metadata(std::string_view text) {
  try {
    return parse_step_metadata_map(text);
  } catch (const JsonError& e) {
    // A bad submitted text is reported as the workflow error "invalid step_metadata: invalid JSON:
    // …" rather than as a Serialization error.
    throw workflow_error_to_queue_error(
        WorkflowError::invalid_step_metadata(fmt::format("invalid JSON: {}", e.text())));
  }
}

WorkflowError WorkflowError::run_not_found(std::string run_id) {
  return WorkflowError{Kind::RunNotFound, std::move(run_id), {}, {}};
}

WorkflowError WorkflowError::node_not_found(std::string run_id, std::string node_name) {
  return WorkflowError{Kind::NodeNotFound, std::move(run_id), std::move(node_name), {}};
}

WorkflowError WorkflowError::invalid_step_metadata(std::string detail) {
  return WorkflowError{Kind::InvalidStepMetadata, {}, {}, std::move(detail)};
}

std::string WorkflowError::message() const {
  switch (kind) {
    case Kind::RunNotFound:
      return fmt::format("workflow run not found: {}", run_id);
    case Kind::NodeNotFound:
      return fmt::format("node '{}' not found in workflow run {}", node_name, run_id);
    case Kind::InvalidStepMetadata:
      return fmt::format("invalid step_metadata: {}", detail);
  }
  // Reached only for a kind value outside the three enumerators, in which case the message is
  // empty.
  return {};
}

QueueError workflow_error_to_queue_error(const WorkflowError& error) {
  // The Unavailable kind carries the message unchanged.
  return QueueError::unavailable(error.message());
}

void require_node_updated(bool changed, std::string_view run_id, std::string_view node_name) {
  // A false value means the update changed no row, which is taken to mean the node does not exist
  // in that run.
  if (changed) return;
  throw workflow_error_to_queue_error(
      WorkflowError::node_not_found(std::string(run_id), std::string(node_name)));
}

}  // namespace tarvel
