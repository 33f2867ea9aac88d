// PyWorkflowRun: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// One workflow run as the run listing shows it.
struct PyWorkflowRunState {};

const ClassSpec g_spec = {
    "builtins",
    "PyWorkflowRun",
    nullptr,
    "One row of the dashboard ``/api/workflows/runs`` listing.",
    basicsize_of<PyWorkflowRunState>(),
    &dealloc_instance<PyWorkflowRunState>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassSlot& py_workflow_run_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
