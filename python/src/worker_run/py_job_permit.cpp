// PyJobPermit: one async slot of the in-process pool, held by the coroutine
// that runs a job.
#include <memory>
#include <optional>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "common/semaphore.h"
#include "module/classes.h"
#include "scheduler/job_result.h"

namespace tarvel::py {

namespace {

// Released by release() or with the object, whichever comes first. Both run
// with the interpreter lock held, which keeps them apart. The job's
// time-out watch ends with the slot.
struct PyJobPermitState {
  Permit permit;
  std::optional<AttemptTag> attempt;
  std::shared_ptr<void> watch;
};

constexpr Callable kRelease = {
    .class_name = "PyJobPermit",
    .name = "release",
    .doc = "Give the slot back now rather than waiting for the frame to be collected.",
};

Ref release(PyObject* self) {
  SharedBorrow borrow(self);
  PyJobPermitState& state = state_of<PyJobPermitState>(self);
  state.permit.release();
  state.watch.reset();
  return none();
}

PyMethodDef g_methods[] = {
    noargs_method<kRelease, &release>(),
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyJobPermit",
    .doc =
        "An async-dispatch slot, held by the Python coroutine that is using it.\n\n"
        "Dispatch returns as soon as the coroutine is scheduled, long before it runs,\n"
        "so the slot belongs to the coroutine frame, and the host gives it back on\n"
        "every exit path, including those that report nothing: an escaping\n"
        "cancellation, an event loop stopped mid-flight, a future dropped before its\n"
        "coroutine ran. Giving the slot back from the result report instead would\n"
        "lose a slot on each of those. The slot also comes back when the object is\n"
        "collected.",
    .basicsize = basicsize_of<PyJobPermitState>(),
    .dealloc = &dealloc_instance<PyJobPermitState>,
    .methods = g_methods,
};

}  // namespace

ClassSlot& py_job_permit_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

Ref new_py_job_permit(Permit permit, std::optional<AttemptTag> attempt, std::shared_ptr<void> watch) {
  return new_instance(py_job_permit_class(), PyJobPermitState{std::move(permit), std::move(attempt), std::move(watch)});
}

std::optional<AttemptTag> py_job_permit_attempt(PyObject* obj) {
  SharedBorrow borrow(obj);
  return downcast<PyJobPermitState>(py_job_permit_class(), obj).attempt;
}

}  // namespace tarvel::py
