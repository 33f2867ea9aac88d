// PyWorkflowRunStatus: the host class and its native state.
#include "binding/class.h"
#include "module/classes.h"

namespace tarvel::py {

namespace {

// A workflow run's state and its nodes' states.
struct PyWorkflowRunStatusState {};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyWorkflowRunStatus",
    .doc = "Snapshot of a workflow run's state and per-node status.",
    .basicsize = basicsize_of<PyWorkflowRunStatusState>(),
    .dealloc = &dealloc_instance<PyWorkflowRunStatusState>,
};

}  // namespace

ClassSlot& py_workflow_run_status_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
