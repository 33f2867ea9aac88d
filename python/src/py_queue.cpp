// PyQueue: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// The queue's native state: the store handle, its settings and run state.
// Constructed by the queue's constructor; empty until that exists.
struct PyQueueState {};

const ClassSpec g_spec = {
    "builtins",
    "PyQueue",
    nullptr,
    "The core queue engine exposed to Python.",
    basicsize_of<PyQueueState>(),
    &dealloc_instance<PyQueueState>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassSlot& py_queue_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
