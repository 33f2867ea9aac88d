// Executor: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// The handle to one running attachment.
struct ExecutorState {};

const ClassSpec g_spec = {
    "tarvel._tarvel",
    "Executor",
    "Executor(address, app_path, tasks, slots, token=None, executor_id=None)",
    "A running attachment to a scheduler.",
    basicsize_of<ExecutorState>(),
    &dealloc_instance<ExecutorState>,
    // No constructor yet: until one is set here the host cannot create
    // instances, and the signature is not shown.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassSlot& executor_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
