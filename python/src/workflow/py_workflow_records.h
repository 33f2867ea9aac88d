// The workflow record classes: snapshots of the engine's records handed to
// the host by the queue's workflow methods (queue/py_queue_workflows.cpp).
//
// Each object holds the record storage returned when the method ran (as a
// PyJob holds a Job) and never reads storage again; its attributes are
// read-only and the state or status code is shown as its stored name. The
// host cannot construct them.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/class.h"
#include "binding/ref.h"
#include "model/workflow_records.h"

namespace tarvel::py {

// What a successful submission gives back.
struct WorkflowHandleRecord {
  std::string run_id;
  std::string name;  // as submitted
  std::string definition_id;
};

// A run and its nodes, in the order storage returned them.
struct WorkflowRunStatusRecord {
  WorkflowRun run;
  std::vector<WorkflowNode> nodes;
};

// Makes a node the value a PyWorkflowRunNode holds: the node without its
// own id and its run's id, which the detail view does not show.
void workflow_node_to_row(WorkflowNode& node) noexcept;

Ref new_workflow_handle_object(WorkflowHandleRecord&& handle);
Ref new_workflow_run_status_object(WorkflowRunStatusRecord&& status);
// Lists of new objects in the order given; no partial list escapes.
Ref workflow_runs_to_pylist(std::vector<WorkflowRun>&& runs);
// (PyWorkflowRun, list of PyWorkflowRunNode): the detail of one run.
Ref workflow_run_detail_to_pytuple(WorkflowRun&& run, std::vector<WorkflowNode>&& nodes);

// Getter of an attribute computed from the state: `Fn(const S&)` gives the
// host value; the object is borrowed shared while it runs.
template <typename S, Ref (*Fn)(const S&)>
PyObject* computed_getter(PyObject* self, void* /*closure*/) noexcept {
  return guarded([&] {
    SharedBorrow borrow(self);
    return Fn(state_of<S>(self)).release();
  });
}

}  // namespace tarvel::py
