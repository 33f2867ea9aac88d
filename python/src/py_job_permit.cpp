// PyJobPermit: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// One async-dispatch permit of the in-process pool.
struct PyJobPermitState {};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyJobPermit",
    .doc = "An async-dispatch slot, held by the Python coroutine that is using it.",
    .basicsize = basicsize_of<PyJobPermitState>(),
    .dealloc = &dealloc_instance<PyJobPermitState>,
};

}  // namespace

ClassSlot& py_job_permit_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
