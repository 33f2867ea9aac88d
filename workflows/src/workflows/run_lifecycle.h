// The ends of a workflow run: cancellation (with every sub-workflow run
// below it), finalization once all nodes are terminal, and the turn of a
// failed run into completed_with_failures.
//
// Errors: QueueError from the stores.
#pragma once

#include <optional>
#include <string_view>

#include "model/workflow_records.h"
#include "storage/storage_ops.h"

namespace tarvel {

// Cancels the run and, depth first, every descendant run that is not
// finished: pending nodes skipped (their jobs cancelled; running nodes and
// their jobs are left alone), state cancelled with no error, completed_at
// now. The given run is cancelled whatever its state. Each run is visited
// once, so parent links that form a cycle end the walk. A failure to read a
// run's children is logged and the walk goes on; a failure to read nodes or
// write the run's state or completed_at is thrown.
void cancel_workflow_run(const WorkflowStore& store, std::string_view run_id);

// When every node is terminal (a run without nodes included), ends the
// run, when it is still running, with its final state and completed_at
// (end_running_run) and returns that state: Failed, with the error
// "fan-out child failed", when a node failed; else Completed with no error.
// None while any node is open, and when the run was not running (cancelled,
// or already ended): its state is then left as it is.
std::optional<WorkflowState> finalize_run_if_terminal(const WorkflowStore& store, std::string_view run_id);

}  // namespace tarvel
