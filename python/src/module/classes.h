// The module's sixteen host classes: one type-object slot each, defined in
// the class's own file. Registration order is the module's (module.cpp).
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "binding/class.h"
#include "common/channel.h"
#include "common/semaphore.h"
#include "model/bytes.h"
#include "scheduler/job_result.h"

namespace tarvel::py {

ClassSlot& py_queue_class();
ClassSlot& py_job_class();
ClassSlot& py_task_config_class();
ClassSlot& step_session_class();
ClassSlot& step_decision_class();
ClassSlot& step_sleep_outcome_class();
ClassSlot& worker_steps_class();
ClassSlot& attached_steps_class();
ClassSlot& executor_class();
ClassSlot& py_result_sender_class();
ClassSlot& py_job_permit_class();
ClassSlot& py_workflow_builder_class();
ClassSlot& py_workflow_handle_class();
ClassSlot& py_workflow_run_status_class();
ClassSlot& py_workflow_run_class();
ClassSlot& py_workflow_run_node_class();

// A task's encoded result: None (absent), bytes, bytearray, or another
// sequence of integers 0 to 255; a str is refused with TypeError.
std::optional<Bytes> result_bytes_from_host(PyObject* obj);

// A sender over a worker's result channel, for the host's async executor.
Ref new_py_result_sender(Sender<JobResult> sender);
// One async slot of the in-process pool, given back by release() or with
// the object; it carries the attempt of the job that holds it, and the
// job's time-out watch (in_process_timeouts.h), which ends with the slot.
Ref new_py_job_permit(Permit permit, std::optional<AttemptTag> attempt = std::nullopt,
                      std::shared_ptr<void> watch = nullptr);
// The attempt a PyJobPermit carries; TypeError for another object.
std::optional<AttemptTag> py_job_permit_attempt(PyObject* obj);

// The native state of `obj` when it is an instance of the slot's class, else
// TypeError "'{}' object is not an instance of '{}'" naming the class. The
// caller borrows the object as its use requires.
template <typename S>
S& downcast(ClassSlot& slot, PyObject* obj) {
  if (!slot.is_instance(obj)) throw type_mismatch(obj, slot.spec().name);
  return state_of<S>(obj);
}

}  // namespace tarvel::py
