// PyJobPermit: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// One async-dispatch permit of the in-process pool.
struct PyJobPermitState {};

const ClassSpec g_spec = {
    "builtins",
    "PyJobPermit",
    nullptr,
    "An async-dispatch slot, held by the Python coroutine that is using it.",
    basicsize_of<PyJobPermitState>(),
    &dealloc_instance<PyJobPermitState>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassSlot& py_job_permit_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
