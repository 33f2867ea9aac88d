// PyWorkflowRunNode: the host class and its native state.
#include <fmt/format.h>

#include "binding/class.h"
#include "binding/convert.h"
#include "module/classes.h"
#include "workflow/py_workflow_records.h"

namespace tarvel::py {

namespace {

using State = WorkflowNode;

// Computed at each read, so the host sees the status's stored name rather than its code.
Ref node_status_text(const State& node) {
  return to_host(node_status_name(node.status));
}

// Shows the node's name and the stored name of its status.
Ref node_repr(PyObject* self) {
  SharedBorrow borrow(self);
  const State& node = state_of<State>(self);
  return to_host(fmt::format("PyWorkflowRunNode(node_name='{}', status='{}')", node.node_name,
                             node_status_name(node.status)));
}

// The node's own id and its run's id have no attribute, matching workflow_node_to_row, which
// clears them.
PyGetSetDef g_getset[] = {
    readonly_member<State, &State::node_name>("node_name"),
    {"status", &computed_getter<State, &node_status_text>, nullptr, nullptr, nullptr},
    readonly_member<State, &State::job_id>("job_id"),
    readonly_member<State, &State::result_hash>("result_hash"),
    readonly_member<State, &State::fan_out_count>("fan_out_count"),
    readonly_member<State, &State::started_at>("started_at"),
    readonly_member<State, &State::completed_at>("completed_at"),
    readonly_member<State, &State::error>("error"),
    readonly_member<State, &State::compensation_job_id>("compensation_job_id"),
    readonly_member<State, &State::compensation_started_at>("compensation_started_at"),
    readonly_member<State, &State::compensation_completed_at>("compensation_completed_at"),
    readonly_member<State, &State::compensation_error>("compensation_error"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyWorkflowRunNode",
    .doc =
        "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` detail view.\n\n"
        "Carries the compensation fields, so that the dashboard can show when and by which\n"
        "job a node was compensated without a further query.",
    .basicsize = basicsize_of<State>(),
    .dealloc = &dealloc_instance<State>,
    .repr = &repr_shim<&node_repr>,
    .getset = g_getset,
};

}  // namespace

ClassSlot& py_workflow_run_node_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

// Clearing the two ids frees their text before the node is moved into its object.
void workflow_node_to_row(WorkflowNode& node) noexcept {
  node.id.clear();
  node.run_id.clear();
}

// Takes both vectors by rvalue; they are moved into locals first, so the caller's vectors are left
// moved-from.
Ref workflow_run_detail_to_pytuple(WorkflowRun&& run, std::vector<WorkflowNode>&& nodes) {
  std::vector<WorkflowNode> owned = std::move(nodes);
  WorkflowRun owned_run = std::move(run);
  // The run object is made before the node list.
  Ref run_obj = new_instance(py_workflow_run_class(), std::move(owned_run));
  // new_list calls the maker once per index, so each node in owned is cleared and moved out
  // exactly once.
  Ref list = new_list(owned.size(), [&](size_t i) {
    // Made a row in place and moved once: a run's nodes come by the thousand.
    WorkflowNode& node = owned[i];
    workflow_node_to_row(node);
    return new_instance(py_workflow_run_node_class(), std::move(node));
  });
  // The result is (run object, list of node objects); the tuple takes its own references, and the
  // locals drop theirs when the function returns.
  return Ref::check(PyTuple_Pack(2, run_obj.get(), list.get()));
}

}  // namespace tarvel::py
