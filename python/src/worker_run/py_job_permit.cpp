// PyJobPermit: one async slot of the in-process pool, held by the coroutine
// that runs a job.
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "common/semaphore.h"
#include "module/classes.h"

namespace tarvel::py {

namespace {

// Released by release() or with the object, whichever comes first. Both run
// with the interpreter lock held, which keeps them apart.
struct PyJobPermitState {
  Permit permit;
};

constexpr Callable kRelease = {
    .class_name = "PyJobPermit",
    .name = "release",
    .doc = "Give the slot back now rather than waiting for the frame to be collected.",
};

Ref release(PyObject* self) {
  SharedBorrow borrow(self);
  state_of<PyJobPermitState>(self).permit.release();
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

Ref new_py_job_permit(Permit permit) {
  return new_instance(py_job_permit_class(), PyJobPermitState{std::move(permit)});
}

}  // namespace tarvel::py
