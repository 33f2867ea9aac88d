// PyWorkflowRun: the host class and its native state.
#include "binding/class.h"
#include "module/classes.h"

namespace tarvel::py {

namespace {

// One workflow run as the run listing shows it.
struct PyWorkflowRunState {};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyWorkflowRun",
    .doc = "One row of the dashboard ``/api/workflows/runs`` listing.",
    .basicsize = basicsize_of<PyWorkflowRunState>(),
    .dealloc = &dealloc_instance<PyWorkflowRunState>,
};

}  // namespace

ClassSlot& py_workflow_run_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
