// PyWorkflowRunStatus: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// A workflow run's state and its nodes' states.
struct PyWorkflowRunStatusState {};

const ClassSpec g_spec = {
    "builtins",
    "PyWorkflowRunStatus",
    nullptr,
    "Snapshot of a workflow run's state and per-node status.",
    basicsize_of<PyWorkflowRunStatusState>(),
    &dealloc_instance<PyWorkflowRunStatusState>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassSlot& py_workflow_run_status_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
