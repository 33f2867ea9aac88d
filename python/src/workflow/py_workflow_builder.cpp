// PyWorkflowBuilder: the host class and its native state.
#include "binding/class.h"
#include "module/classes.h"

namespace tarvel::py {

namespace {

// The step graph and step settings of a workflow being built.
struct PyWorkflowBuilderState {};

// No constructor yet: until one is described here the host cannot create
// instances. The constructor to come: PyWorkflowBuilder().
const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyWorkflowBuilder",
    .doc = "Builder for a workflow DAG.",
    .basicsize = basicsize_of<PyWorkflowBuilderState>(),
    .dealloc = &dealloc_instance<PyWorkflowBuilderState>,
};

}  // namespace

ClassSlot& py_workflow_builder_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
