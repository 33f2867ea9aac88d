// WorkerSteps: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// A worker's store handle and claim owner for step sessions.
struct WorkerStepsState {};

const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "WorkerSteps",
    .doc = "The storage handle and execution claim one worker opens its steps under.",
    .basicsize = basicsize_of<WorkerStepsState>(),
    .dealloc = &dealloc_instance<WorkerStepsState>,
};

}  // namespace

ClassSlot& worker_steps_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
