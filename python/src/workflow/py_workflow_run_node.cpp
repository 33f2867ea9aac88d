// PyWorkflowRunNode: the host class and its native state.
#include "binding/class.h"
#include "module/classes.h"

namespace tarvel::py {

namespace {

// One node of a workflow run as the run detail shows it.
struct PyWorkflowRunNodeState {};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyWorkflowRunNode",
    .doc = "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` detail view.",
    .basicsize = basicsize_of<PyWorkflowRunNodeState>(),
    .dealloc = &dealloc_instance<PyWorkflowRunNodeState>,
};

}  // namespace

ClassSlot& py_workflow_run_node_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
