// PyWorkflowRun: the host class and its native state.
#include <fmt/format.h>

#include "binding/class.h"
#include "binding/convert.h"
#include "module/classes.h"
#include "workflow/py_workflow_records.h"

namespace tarvel::py {

namespace {

// The run's namespace is the store's, not the record's: it is not shown.
using State = WorkflowRun;

// Computed at each read, so the host sees the state's stored name rather than its numeric code.
Ref run_state_text(const State& run) {
  return to_host(workflow_state_name(run.state));
}

// Shows only the id and the state's name, under a shared borrow.
Ref run_repr(PyObject* self) {
  SharedBorrow borrow(self);
  const State& run = state_of<State>(self);
  return to_host(fmt::format("PyWorkflowRun(id='{}', state='{}')", run.id, workflow_state_name(run.state)));
}

// state is the only computed attribute; every other one reads a record member directly and has no
// setter.
PyGetSetDef g_getset[] = {
    readonly_member<State, &State::id>("id"),
    readonly_member<State, &State::definition_id>("definition_id"),
    {"state", &computed_getter<State, &run_state_text>, nullptr, nullptr, nullptr},
    readonly_member<State, &State::params>("params"),
    readonly_member<State, &State::started_at>("started_at"),
    readonly_member<State, &State::completed_at>("completed_at"),
    readonly_member<State, &State::error>("error"),
    readonly_member<State, &State::parent_run_id>("parent_run_id"),
    readonly_member<State, &State::parent_node_name>("parent_node_name"),
    readonly_member<State, &State::created_at>("created_at"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyWorkflowRun",
    .doc =
        "One row of the dashboard ``/api/workflows/runs`` listing.\n\n"
        "Mirrors the engine's run record, with the state as text so that the shape stays\n"
        "stable when new states are added, and only the fields the dashboard renders.",
    .basicsize = basicsize_of<State>(),
    .dealloc = &dealloc_instance<State>,
    .repr = &repr_shim<&run_repr>,
    .getset = g_getset,
};

}  // namespace

// The class slot is built once, on the first call, and shared afterwards.
ClassSlot& py_workflow_run_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

// Moves the runs into a local vector first, so the caller's vector is left moved-from. Each run is
// then moved into its own instance, which keeps the list in the order given.
Ref workflow_runs_to_pylist(std::vector<WorkflowRun>&& runs) {
  std::vector<WorkflowRun> owned = std::move(runs);
  return new_list(owned.size(),
                  [&](size_t i) { return new_instance(py_workflow_run_class(), std::move(owned[i])); });
}

}  // namespace tarvel::py
