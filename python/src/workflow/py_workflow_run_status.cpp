// PyWorkflowRunStatus: the host class and its native state.
#include <fmt/format.h>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "module/classes.h"
#include "workflow/py_workflow_records.h"

namespace tarvel::py {

namespace {

using State = WorkflowRunStatusRecord;

// Each getter reads one field of the held run record; the nodes are reachable only through
// node_statuses.
Ref status_run_id(const State& s) {
  return to_host(s.run.id);
}
Ref status_state(const State& s) {
  return to_host(workflow_state_name(s.run.state));
}
Ref status_started_at(const State& s) {
  return to_host(s.run.started_at);
}
Ref status_completed_at(const State& s) {
  return to_host(s.run.completed_at);
}
Ref status_error(const State& s) {
  return to_host(s.run.error);
}

// Shows the run id, the state's stored name and how many nodes the snapshot holds.
Ref status_repr(PyObject* self) {
  SharedBorrow borrow(self);
  const State& s = state_of<State>(self);
  return to_host(fmt::format("PyWorkflowRunStatus(run_id='{}', state='{}', nodes={})", s.run.id,
                             workflow_state_name(s.run.state), s.nodes.size()));
}

constexpr Callable kNodeStatuses = {
    .class_name = "PyWorkflowRunStatus",
    .name = "node_statuses",
    .doc = "Per-node status as a dict keyed by node name; each value a dict with `status`, `job_id`, `error`.",
};

// A name that occurs twice keeps its last node.
Ref node_statuses(PyObject* self) {
  // Builds a new dict on every call, so changing what it returns leaves the snapshot unchanged.
  SharedBorrow borrow(self);
  const State& s = state_of<State>(self);
  Ref outer = Ref::check(PyDict_New());
  for (const WorkflowNode& node : s.nodes) {
    // Each node's value is its own dict, made from the status's stored name, the job id and the
    // error.
    Ref inner = Ref::check(PyDict_New());
    Ref status = to_host(node_status_name(node.status));
    Ref job_id = to_host(node.job_id);
    Ref error = to_host(node.error);
    // Each failing set returns a negative value with the host error already set, and
    // throw_host_error_set raises that error.
    if (PyDict_SetItemString(inner.get(), "status", status.get()) < 0 ||
        PyDict_SetItemString(inner.get(), "job_id", job_id.get()) < 0 ||
        PyDict_SetItemString(inner.get(), "error", error.get()) < 0) {
      throw_host_error_set();
    }
    // The node's name is the outer key.
    Ref key = to_host(node.node_name);
    if (PyDict_SetItem(outer.get(), key.get(), inner.get()) < 0) throw_host_error_set();
  }
  return outer;
}

// The only method; the all-null entry ends the table.
PyMethodDef g_methods[] = {
    noargs_method<kNodeStatuses, &node_statuses>(),
    {nullptr, nullptr, 0, nullptr},
};

// Five read-only computed attributes, all taken from the run record.
PyGetSetDef g_getset[] = {
    {"run_id", &computed_getter<State, &status_run_id>, nullptr, nullptr, nullptr},
    {"state", &computed_getter<State, &status_state>, nullptr, nullptr, nullptr},
    {"started_at", &computed_getter<State, &status_started_at>, nullptr, nullptr, nullptr},
    {"completed_at", &computed_getter<State, &status_completed_at>, nullptr, nullptr, nullptr},
    {"error", &computed_getter<State, &status_error>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyWorkflowRunStatus",
    .doc = "Snapshot of a workflow run's state and per-node status.",
    .basicsize = basicsize_of<State>(),
    .dealloc = &dealloc_instance<State>,
    .repr = &repr_shim<&status_repr>,
    .methods = g_methods,
    .getset = g_getset,
};

}  // namespace

// The class slot is built once, on the first call.
ClassSlot& py_workflow_run_status_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

// Moves the record into the new instance, leaving the caller's record moved-from.
Ref new_workflow_run_status_object(WorkflowRunStatusRecord&& status) {
  State owned = std::move(status);
  return new_instance(py_workflow_run_status_class(), std::move(owned));
}

}  // namespace tarvel::py
