// PyWorkflowBuilder: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// The step graph and step settings of a workflow being built.
struct PyWorkflowBuilderState {};

const ClassSpec g_spec = {
    "builtins",
    "PyWorkflowBuilder",
    "PyWorkflowBuilder()",
    "Builder for a workflow DAG.",
    basicsize_of<PyWorkflowBuilderState>(),
    &dealloc_instance<PyWorkflowBuilderState>,
    // No constructor yet: until one is set here the host cannot create
    // instances, and the signature is not shown.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassSlot& py_workflow_builder_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
