// Workflow records: definitions, runs and nodes, the run states and node
// statuses with their stored names, the step-metadata text, the conversions
// from stored rows and the workflow errors.
//
// A definition holds a step graph and its per-step settings under a name and
// a version; a run is one execution of a definition; a node is one step of
// one run. Identifiers are lower-case UUIDv7 texts made by whoever creates
// the record; instants are Unix milliseconds; an absent optional is stored as
// NULL (SQL) or a missing hash field (Redis), never as 0 or an empty text.
//
// Everything here is plain data and pure functions: no storage, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dag/step_metadata.h"
#include "model/bytes.h"

namespace tarvel {

// ---------------------------------------------------------------------------
// States and statuses
//
// Stored and shown by name; the code is the in-memory value. The terminal
// sets are fixed lists, not derived from the codes.

enum class WorkflowState : uint8_t {
  Pending = 0,
  Running = 1,
  // Valid and never written by the system itself.
  Paused = 2,
  Completed = 3,
  CompletedWithFailures = 4,
  Failed = 5,
  Cancelled = 6,
  Compensating = 7,
  Compensated = 8,
  CompensationFailed = 9,
};

enum class NodeStatus : uint8_t {
  Pending = 0,
  Running = 1,
  Completed = 2,
  Failed = 3,
  Skipped = 4,
  WaitingApproval = 5,
  CacheHit = 6,
  Compensating = 7,
  Compensated = 8,
  CompensationFailed = 9,
};

// The state / status whose stored name equals the text byte for byte ("running",
// "completed_with_failures", "waiting_approval", ...), or none: no case
// folding, no trimming.
std::optional<WorkflowState> parse_workflow_state(std::string_view text);
std::optional<NodeStatus> parse_node_status(std::string_view text);
// The stored name.
std::string_view workflow_state_name(WorkflowState state);
std::string_view node_status_name(NodeStatus status);

// Completed, completed_with_failures, failed, cancelled, compensated and
// compensation_failed.
bool workflow_state_is_terminal(WorkflowState state);
// Completed, failed, skipped, cache_hit, compensated and compensation_failed
// (waiting_approval and compensating are still under way).
bool node_status_is_terminal(NodeStatus status);

// What every reader makes of a stored name: its value, or Pending for a text
// that names none (a stored row never fails to read over its state).
WorkflowState stored_workflow_state(std::string_view text);
NodeStatus stored_node_status(std::string_view text);

// ---------------------------------------------------------------------------
// Records

struct WorkflowDefinition {
  std::string id;
  std::string name;
  // One definition per (name, version).
  int32_t version = 1;
  // The step graph exactly as submitted: the bytes of its JSON form.
  Bytes dag_data;
  StepMetadataMap step_metadata;
  int64_t created_at = 0;
  bool operator==(const WorkflowDefinition&) const = default;
};

// A run's namespace belongs to the store that wrote it, not to the record.
struct WorkflowRun {
  std::string id;
  std::string definition_id;
  // The host's parameter JSON, never parsed here.
  std::optional<std::string> params;
  WorkflowState state = WorkflowState::Pending;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  // A sub-workflow run names the run and node that spawned it.
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  int64_t created_at = 0;
  bool operator==(const WorkflowRun&) const = default;
};

struct WorkflowNode {
  std::string id;
  std::string run_id;
  // Unique within its run.
  std::string node_name;
  // Absent while the step has no job (deferred steps, cache hits).
  std::optional<std::string> job_id;
  NodeStatus status = NodeStatus::Pending;
  std::optional<std::string> result_hash;
  // A fan-out parent: how many children it was expanded into.
  std::optional<int32_t> fan_out_count;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<int64_t> compensation_started_at;
  std::optional<int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;
  bool operator==(const WorkflowNode&) const = default;
};

// ---------------------------------------------------------------------------
// Row forms of the SQL stores: the record's fields in the record's order,
// with the state, status and step metadata as the stored texts.

struct WorkflowDefinitionRow {
  std::string id;
  std::string name;
  int32_t version = 1;
  Bytes dag_data;
  std::string step_metadata;
  int64_t created_at = 0;
  bool operator==(const WorkflowDefinitionRow&) const = default;
};

struct WorkflowRunRow {
  std::string id;
  std::string definition_id;
  std::optional<std::string> params;
  std::string state;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  int64_t created_at = 0;
  bool operator==(const WorkflowRunRow&) const = default;
};

struct WorkflowNodeRow {
  std::string id;
  std::string run_id;
  std::string node_name;
  std::optional<std::string> job_id;
  std::string status;
  std::optional<std::string> result_hash;
  std::optional<int32_t> fan_out_count;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<int64_t> compensation_started_at;
  std::optional<int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;
  bool operator==(const WorkflowNodeRow&) const = default;
};

// Never fail: an unknown stored state or status reads as Pending.
WorkflowRun workflow_run_from_row(WorkflowRunRow row);
WorkflowNode workflow_node_from_row(WorkflowNodeRow row);
// Throws QueueError (Serialization) "failed to deserialize step_metadata:
// {reader's message}" when the stored step metadata does not read.
WorkflowDefinition workflow_definition_from_row(WorkflowDefinitionRow row);

// ---------------------------------------------------------------------------
// Step-metadata text

// The compact JSON object of step name -> settings, steps in the map's own
// order, each step's fields in field order with absent ones left out:
// {"s":{"task_name":"t","timeout_ms":30000,"priority":-1}}. A name or text
// that is not valid UTF-8 throws QueueError (Serialization) "failed to
// serialize step_metadata: {}".
std::string write_step_metadata(const StepMetadataMap& steps);

// The step metadata handed to a submission: the map, or QueueError
// "invalid step_metadata: invalid JSON: {reader's message}".
StepMetadataMap parse_submitted_step_metadata(std::string_view text);

// ---------------------------------------------------------------------------
// Errors
//
// Workflow errors reach callers as the core error of the kind that shows its
// text alone (StepUnavailable), so the host sees exactly these messages.

struct WorkflowError {
  enum class Kind : uint8_t { RunNotFound, NodeNotFound, InvalidStepMetadata };

  Kind kind;
  // RunNotFound and NodeNotFound: the run; NodeNotFound: also the node;
  // InvalidStepMetadata: the detail.
  std::string run_id;
  std::string node_name;
  std::string detail;

  static WorkflowError run_not_found(std::string run_id);
  static WorkflowError node_not_found(std::string run_id, std::string node_name);
  static WorkflowError invalid_step_metadata(std::string detail);

  // "workflow run not found: {run}", "node '{node}' not found in workflow run
  // {run}", "invalid step_metadata: {detail}".
  std::string message() const;
};

QueueError workflow_error_to_queue_error(const WorkflowError& error);

// The end of every SQL node update: nothing when `changed`, else throws the
// node-not-found error of (run, node).
void require_node_updated(bool changed, std::string_view run_id, std::string_view node_name);

}  // namespace tarvel
