// Executor: the host class and its native state.
#include "binding/class.h"
#include "module/classes.h"

namespace tarvel::py {

namespace {

// The handle to one running attachment.
struct ExecutorState {};

// No constructor yet: until one is described here the host cannot create
// instances. The constructor to come: Executor(address, app_path, tasks,
// slots, token=None, executor_id=None).
const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "Executor",
    .doc = "A running attachment to a scheduler.",
    .basicsize = basicsize_of<ExecutorState>(),
    .dealloc = &dealloc_instance<ExecutorState>,
};

}  // namespace

ClassSlot& executor_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
