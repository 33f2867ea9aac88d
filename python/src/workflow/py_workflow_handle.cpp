// PyWorkflowHandle: the host class and its native state.
#include <fmt/format.h>

#include "binding/class.h"
#include "binding/convert.h"
#include "module/classes.h"
#include "workflow/py_workflow_records.h"

namespace tarvel::py {

namespace {

using State = WorkflowHandleRecord;

// Reads the record under a shared borrow and shows run_id and name in single quotes.
Ref handle_repr(PyObject* self) {
  SharedBorrow borrow(self);
  const State& handle = state_of<State>(self);
  return to_host(fmt::format("PyWorkflowHandle(run_id='{}', name='{}')", handle.run_id, handle.name));
}

// Three read-only attributes with no setters; the record cannot be changed from the host.
PyGetSetDef g_getset[] = {
    readonly_member<State, &State::run_id>("run_id"),
    readonly_member<State, &State::name>("name"),
    readonly_member<State, &State::definition_id>("definition_id"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyWorkflowHandle",
    .doc = "Handle to a submitted workflow run.",
    .basicsize = basicsize_of<State>(),
    .dealloc = &dealloc_instance<State>,
    .repr = &repr_shim<&handle_repr>,
    .getset = g_getset,
};

}  // namespace

// The class slot is built once, on the first call.
ClassSlot& py_workflow_handle_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

// Takes the record by rvalue and moves it into the new instance, leaving the caller's record
// moved-from.
Ref new_workflow_handle_object(WorkflowHandleRecord&& handle) {
  State owned = std::move(handle);
  return new_instance(py_workflow_handle_class(), std::move(owned));
}

}  // namespace tarvel::py
