// PyWorkflowHandle: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// The identity of one submitted workflow run.
struct PyWorkflowHandleState {};

const ClassSpec g_spec = {
    "builtins",
    "PyWorkflowHandle",
    nullptr,
    "Handle to a submitted workflow run.",
    basicsize_of<PyWorkflowHandleState>(),
    &dealloc_instance<PyWorkflowHandleState>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassSlot& py_workflow_handle_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
