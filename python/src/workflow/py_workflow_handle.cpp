// PyWorkflowHandle: the host class and its native state.
#include "binding/class.h"
#include "module/classes.h"

namespace tarvel::py {

namespace {

// The identity of one submitted workflow run.
struct PyWorkflowHandleState {};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyWorkflowHandle",
    .doc = "Handle to a submitted workflow run.",
    .basicsize = basicsize_of<PyWorkflowHandleState>(),
    .dealloc = &dealloc_instance<PyWorkflowHandleState>,
};

}  // namespace

ClassSlot& py_workflow_handle_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
