// PyWorkflowRunNode: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// One node of a workflow run as the run detail shows it.
struct PyWorkflowRunNodeState {};

const ClassSpec g_spec = {
    "builtins",
    "PyWorkflowRunNode",
    nullptr,
    "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` detail view.",
    basicsize_of<PyWorkflowRunNodeState>(),
    &dealloc_instance<PyWorkflowRunNodeState>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassSlot& py_workflow_run_node_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
