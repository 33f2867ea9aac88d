// Jobs the tracker makes while a run is under way: the children of a
// fan-out node and the job of a deferred node, and the one-time finish of a
// fan-out parent.
//
// A fan-out's children are the nodes of the run named with the parent's
// name followed by "["; the host picks child names with that prefix.
//
// Errors: QueueError from the stores ("workflow run not found: {}" for a
// run the store cannot see, node-not-found for a missing node); what was
// written before a failure stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/bytes.h"
#include "storage/storage_ops.h"

namespace tarvel {

// The most children one expansion makes.
inline constexpr size_t kMaxFanOutChildren = 10000;
// The children whose jobs one expansion makes, and records on their nodes,
// per store call.
inline constexpr size_t kFanOutChunk = 500;

// The settings of a node's job, taken unchanged (no queue defaults apply).
// The job is due at once, carries the workflow metadata of its node, the
// store's namespace and the result time-to-live, and nothing else.
struct NodeJobSettings {
  std::string task_name;
  std::string queue;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  int32_t priority = 0;
  std::optional<int64_t> result_ttl_ms;
};

// The run, or "workflow run not found: {}".
WorkflowRun load_workflow_run(const WorkflowStore& store, std::string_view run_id);

// Expands a fan-out parent into one child per name (names and payloads of
// equal length, at most kMaxFanOutChildren; the caller checks both) and
// returns the children's job ids in order.
//
// No children: the parent gets count 0 and is completed. Otherwise, so that
// no child's job can end before its node exists:
//   1. every child node is stored in one batch (pending, no job);
//   2. the children in order, kFanOutChunk at a time: their jobs are
//      enqueued in one batch (all or none), then their ids recorded on
//      their nodes in one batch;
//   3. the parent gets the count and status running.
// A child's job may run, and its end be recorded, before its id is on its
// node: the end is recorded through the job's own link to its node.
// When the jobs of a chunk from child k cannot be made, children k and
// later are failed with that error (best effort, failures logged), the
// parent still gets its count (so the completion check ends it, failed,
// once the earlier children end), and the error is thrown. Jobs made
// before stay and run.
std::vector<std::string> expand_fan_out(const WorkflowStore& store, std::string_view run_id,
                                        std::string_view parent_node_name,
                                        const std::vector<std::string>& child_names,
                                        const std::vector<Bytes>& child_payloads, const NodeJobSettings& settings);

// Makes the job of a deferred node and records its id on the node (the
// node's status is unchanged). When recording fails the job stays. None,
// making no job, when the run is not running: a run cancelled (or ended)
// since the caller read it runs no more steps.
std::optional<std::string> create_deferred_job(const WorkflowStore& store, std::string_view run_id,
                                               std::string_view node_name, const Bytes& payload,
                                               const NodeJobSettings& settings);

struct FanOutCompletion {
  // No child failed (skipped, cache_hit and the compensation statuses
  // count as succeeded).
  bool all_succeeded = false;
  // The children's job ids, in the store's order of the children.
  std::vector<std::string> child_job_ids;
};

// When the parent has children and all are terminal, finishes the parent
// with a guarded write (completed, or failed with "fan-out child failed")
// and returns the outcome; of concurrent callers exactly one gets it. None
// without children, while a child is open, or when the parent was already
// finished.
std::optional<FanOutCompletion> check_fan_out_completion(const WorkflowStore& store, std::string_view run_id,
                                                         std::string_view parent_node_name);

}  // namespace tarvel
